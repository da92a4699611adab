#pragma once
// Error values and the Result type that every fallible operation returns.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace ravik {

// A dynamic error: the text shown to a user, an optional cause (the error it wraps) and an
// optional typed payload that callers can test for, such as an HTTP status.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // The text with a typed payload attached.
  template <class P>
  static Error with(std::string text, P payload) {
    Error e(std::move(text));
    e.payload_ = std::make_shared<Holder<P>>(std::move(payload));
    return e;
  }

  // This error wrapped in a new one whose text is `text`; the old error becomes the cause.
  Error context(std::string text) const& {
    Error e(std::move(text));
    e.cause_ = std::make_shared<Error>(*this);
    return e;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  // The payload of type P on this error or anywhere down its chain of causes.
  template <class P>
  const P* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->payload_ && e->payload_->type() == typeid(P)) {
        return &static_cast<const Holder<P>*>(e->payload_.get())->value;
      }
    }
    return nullptr;
  }
  template <class P>
  bool is() const {
    return find<P>() != nullptr;
  }

  // The text of this error followed by the texts of its causes, joined by ": ".
  std::string chain_text() const;

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual const std::type_info& type() const = 0;
  };
  template <class P>
  struct Holder final : HolderBase {
    explicit Holder(P v) : value(std::move(v)) {}
    const std::type_info& type() const override { return typeid(P); }
    P value;
  };

  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const HolderBase> payload_;
};

template <class T>
using Result = std::expected<T, Error>;

// `return fail(text);` from a function returning any Result.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace detail {
template <class T>
decltype(auto) take_value(std::expected<T, Error>&& r) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return T(std::move(*r));
  }
}
template <class T>
std::unexpected<Error> take_error(std::expected<T, Error>&& r) {
  return std::unexpected<Error>(std::move(r).error());
}
}  // namespace detail

}  // namespace ravik

// TRY(expr): evaluates a Result; on error returns the error from the enclosing function,
// otherwise yields the value. Statement expressions are a GNU extension that both g++ and clang
// accept; __extension__ keeps -Wpedantic quiet.
#define TRY(...)                                                        \
  __extension__({                                                       \
    auto ravik_try_result_ = (__VA_ARGS__);                             \
    if (!ravik_try_result_.has_value()) {                               \
      return ::ravik::detail::take_error(std::move(ravik_try_result_)); \
    }                                                                   \
    ::ravik::detail::take_value(std::move(ravik_try_result_));          \
  })

// The coroutine twins. g++ 12 crashes on co_return inside a statement expression, so these are
// statements rather than expressions:
//   CO_TRY(auto conv, co_await load_conversation(s, id));  // declares and assigns the value
//   CO_TRYV(co_await save(s));                             // value ignored, or Result<void>
#define RAVIK_CONCAT_INNER_(a, b) a##b
#define RAVIK_CONCAT_(a, b) RAVIK_CONCAT_INNER_(a, b)
#define RAVIK_CO_TRY_TMP_ RAVIK_CONCAT_(ravik_co_try_, __LINE__)

#define CO_TRY(decl, ...)                                                   \
  auto RAVIK_CO_TRY_TMP_ = (__VA_ARGS__);                                   \
  if (!RAVIK_CO_TRY_TMP_.has_value()) {                                     \
    co_return ::ravik::detail::take_error(std::move(RAVIK_CO_TRY_TMP_));    \
  }                                                                         \
  decl = ::ravik::detail::take_value(std::move(RAVIK_CO_TRY_TMP_))

#define CO_TRYV(...)                                                        \
  do {                                                                      \
    auto ravik_co_tryv_ = (__VA_ARGS__);                                    \
    if (!ravik_co_tryv_.has_value()) {                                      \
      co_return ::ravik::detail::take_error(std::move(ravik_co_tryv_));     \
    }                                                                       \
  } while (false)
