#pragma once
// nlohmann's reader under the limits of json_limits.h, for the readers that want a plain JSON
// value: no deeper than kJsonMaxDepth, no costlier than its budget as the body is read, and in
// time linear in the body (nlohmann's own parser callback rescans the parent container at the
// end of every object, which a list of empty objects turns quadratic). Included by .cpp files
// that already read JSON.
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_limits.h"

namespace ravik {

// What a watcher of the parse sees: containers opening and closing, and each object key.
enum class JsonEvent { kObjectStart, kObjectEnd, kArrayStart, kArrayEnd, kKey };

struct NoJsonWatch {
  void operator()(JsonEvent, const std::string*) const {}
};

// Walks a text for nlohmann's parser and remembers how far it has read, so an error or a
// budget can be placed in the body.
class JsonReachIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  JsonReachIter(const char* p, const char** reach) : p_(p), reach_(reach) {}
  reference operator*() const { return *p_; }
  JsonReachIter& operator++() {
    ++p_;
    if (p_ > *reach_) *reach_ = p_;
    return *this;
  }
  JsonReachIter operator++(int) {
    JsonReachIter old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const JsonReachIter& a, const JsonReachIter& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  const char** reach_;
};

namespace json_bounded_detail {


template <class Json, class Watch>
class BoundedSax {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  BoundedSax(Json& out, const char* const* reach, const char* begin, Watch& watch)
      : dom_(out, /*allow_exceptions=*/false), reach_(reach), begin_(begin), watch_(watch) {}

  bool null() { return afford(kJsonValueCost) && dom_.null(); }
  bool boolean(bool v) { return afford(kJsonValueCost) && dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return afford(kJsonValueCost) && dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return afford(kJsonValueCost) && dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return afford(kJsonValueCost) && dom_.number_float(v, s); }
  bool string(string_t& v) { return afford(kJsonValueCost + json_text_cost(v.size())) && dom_.string(v); }
  bool binary(binary_t&) { return false; }  // never produced by the text format
  bool start_object(std::size_t n) {
    if (++depth_ >= kJsonMaxDepth || !afford(kJsonValueCost + kJsonContainerCost)) return false;
    watch_(JsonEvent::kObjectStart, nullptr);
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    if (!afford(kJsonMemberCost + json_text_cost(k.size()))) return false;
    watch_(JsonEvent::kKey, &k);
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    watch_(JsonEvent::kObjectEnd, nullptr);
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ >= kJsonMaxDepth || !afford(kJsonValueCost + kJsonContainerCost)) return false;
    watch_(JsonEvent::kArrayStart, nullptr);
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    watch_(JsonEvent::kArrayEnd, nullptr);
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool afford(std::size_t cost) { return budget_.charge(cost, static_cast<std::size_t>(*reach_ - begin_)); }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const char* const* reach_;
  const char* begin_;
  Watch& watch_;
  JsonBudget budget_;
  std::size_t depth_ = 0;
};

}  // namespace json_bounded_detail

// The text as one JSON value (white space around it allowed), or a discarded value when it is
// not JSON, nests kJsonMaxDepth deep or holds more values than its budget allows where the
// parser stands. `watch` sees every container and key as it comes.
template <class Json = nlohmann::json, class Watch = NoJsonWatch>
Json parse_json_bounded(std::string_view text, Watch watch = {}) {
  Json out;
  const char* reach = text.data();
  json_bounded_detail::BoundedSax<Json, Watch> sax(out, &reach, text.data(), watch);
  JsonReachIter first(text.data(), &reach);
  JsonReachIter last(text.data() + text.size(), &reach);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &sax);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return Json(Json::value_t::discarded);
  return out;
}

}  // namespace ravik
