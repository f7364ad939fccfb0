#include "json/json_parse.h"

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace zentrik {

namespace {

// Builds the value from nlohmann's event parser, which itself keeps its nesting on a heap stack.
// Each open object finds a repeated key through a hash index once it has more than a few
// members, where the ordered map's own lookup would compare against every member before.
class BoundedBuilder {
 public:
  using Object = Json::object_t;
  using Array = Json::array_t;
  using Members = std::vector<Object::value_type, Object::allocator_type>;

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return place(Json(v)); }
  bool string(std::string& v) { return place(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }  // never produced by the JSON format

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    Frame& frame = frames_.back();
    // The ordered map is a vector of its members in order; it hides the vector's indexing.
    Members& object = *frame.container->get_ptr<Object*>();
    const size_t hash = std::hash<std::string>{}(name);
    if (object.size() >= kIndexFrom && frame.index.empty()) {
      for (size_t i = 0; i < object.size(); ++i)
        frame.index.emplace(std::hash<std::string>{}(object[i].first), i);
    }
    if (frame.index.empty()) {
      for (auto& member : object) {
        if (member.first == name) {
          frame.slot = &member.second;
          return true;
        }
      }
    } else {
      const auto [from, to] = frame.index.equal_range(hash);
      for (auto it = from; it != to; ++it) {
        if (object[it->second].first == name) {
          frame.slot = &object[it->second].second;
          return true;
        }
      }
      frame.index.emplace(hash, object.size());
    }
    object.emplace_back(std::move(name), nullptr);
    frame.slot = &object.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }
  bool tooDeep() const { return tooDeep_; }

 private:
  // Objects with this many members get a hash index of their keys.
  static constexpr size_t kIndexFrom = 16;

  struct Frame {
    Json* container;
    Json* slot = nullptr;  // an object's member whose value comes next
    std::unordered_multimap<size_t, size_t> index;  // key hash -> member position
  };

  // Puts `value` where the next value goes and returns where it went.
  Json* put(Json&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.container->is_array()) {
      Array& array = *frame.container->get_ptr<Array*>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *frame.slot = std::move(value);
    return frame.slot;
  }
  bool place(Json&& value) {
    put(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    if (frames_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      tooDeep_ = true;
      return false;
    }
    Json* at = put(std::move(container));
    frames_.push_back({at, nullptr, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Frame> frames_;
  std::string error_;
  bool tooDeep_ = false;
};

}  // namespace

Json decodeJson(std::string_view text) {
  BoundedBuilder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    throw FormatException(builder.error().empty() ? "not valid JSON" : builder.error());
  }
  return builder.take();
}

std::optional<Json> tryDecodeJson(std::string_view text) {
  BoundedBuilder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return builder.take();
}

bool nestsTooDeep(std::string_view text) {
  BoundedBuilder builder;
  return !Json::sax_parse(text.begin(), text.end(), &builder) && builder.tooDeep();
}

}  // namespace zentrik
