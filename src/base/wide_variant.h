#pragma once
// A std::variant of many alternatives whose copy, move and destruction are compiled in one unit.
// For each of them libstdc++ generates one function per alternative, and every unit that passes
// such a variant along (a channel, a vector, a return value) would generate them again: for the
// backend's commands and events, near a hundred alternatives each, that was seconds of compiling
// in every unit that touched them.
//
// Beside the alias, declare the instance extern; define it in one unit:
//   using BackendEventAlternatives = Alternatives<event::A, event::B>;
//   using BackendEvent = WideVariant<BackendEventAlternatives>;
//   extern template class ravik::WideVariant<BackendEventAlternatives>;   // in the header
//   template class ravik::WideVariant<BackendEventAlternatives>;          // in one .cpp
// It is a std::variant: std::visit, std::get_if, std::holds_alternative and index() take it as
// they take its base. An alternative converts to it implicitly; nothing else does, so a call
// site pays for no overload resolution across every alternative.
#include <type_traits>
#include <utility>
#include <variant>

namespace ravik {

template <class... Ts>
struct Alternatives {};

template <class List>
class WideVariant;

template <class... Ts>
class WideVariant<Alternatives<Ts...>> : public std::variant<Ts...> {
 public:
  using Variant = std::variant<Ts...>;

  template <class T>
    requires(std::is_same_v<std::remove_cvref_t<T>, Ts> || ...)
  WideVariant(T&& value)
      : Variant(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(value)) {}

  // Defined below but not inline: a unit that sees the extern declaration calls the one copy.
  WideVariant(const WideVariant& other);
  WideVariant(WideVariant&& other) noexcept;
  ~WideVariant();
  // A value is replaced whole, never assigned over: assignment would be the largest of the
  // generated tables, and nothing needs it.
  WideVariant& operator=(const WideVariant& other) = delete;
  WideVariant& operator=(WideVariant&& other) = delete;
};

template <class... Ts>
WideVariant<Alternatives<Ts...>>::WideVariant(const WideVariant&) = default;
template <class... Ts>
WideVariant<Alternatives<Ts...>>::WideVariant(WideVariant&&) noexcept = default;
template <class... Ts>
WideVariant<Alternatives<Ts...>>::~WideVariant() = default;

}  // namespace ravik
