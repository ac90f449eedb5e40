// Dictionary: the string-to-string map that carries every command, reply and
// event; Header: a source name and a time point. Both pack into messages.
//
//   auto d = std::make_shared<Dictionary>();
//   d->set<int>("code", 5);
//   auto packed = Message::pack(*d);          // int count, then key/value strings
//   auto back = Message::unpack<Dictionary>(packed);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "kelvra/buffer.h"

namespace kelvra {

class Dictionary : public std::enable_shared_from_this<Dictionary> {
 public:
  using Entries = std::map<std::string, std::string>;

  Dictionary() = default;

  // Keys are ASCII letters, digits, '.' and '_' (the empty key is valid).
  bool valid_argument_name(const std::string& key) const;
  bool contains(const std::string& key) const { return entries.count(key) != 0; }

  // The stored text converted to T, or default_value when the key is absent.
  template <typename T>
  T get(const std::string& key, const T& default_value) const;
  // Stores value's text form; silently ignores an invalid key.
  template <typename T>
  void set(const std::string& key, const T& value);

  template <typename T>
  static std::string T_as_string(const T& value);
  template <typename T>
  static T string_as_T(const std::string& text);

  Entries::const_iterator begin() const { return entries.begin(); }
  Entries::const_iterator end() const { return entries.end(); }
  size_t size() const { return entries.size(); }

 private:
  Entries entries;
};

template <> std::string Dictionary::T_as_string<int>(const int& value);
template <> std::string Dictionary::T_as_string<bool>(const bool& value);
template <> std::string Dictionary::T_as_string<std::string>(const std::string& value);
template <> int Dictionary::string_as_T<int>(const std::string& text);
template <> bool Dictionary::string_as_T<bool>(const std::string& text);
template <> std::string Dictionary::string_as_T<std::string>(const std::string& text);

template <typename T>
T Dictionary::get(const std::string& key, const T& default_value) const {
  auto it = entries.find(key);
  if (it == entries.end()) return default_value;
  return string_as_T<T>(it->second);
}

template <typename T>
void Dictionary::set(const std::string& key, const T& value) {
  if (!valid_argument_name(key)) return;
  entries[key] = T_as_string<T>(value);
}

class Header {
 public:
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
  Header(std::string source, TimePoint timestamp)
      : source(std::move(source)), timestamp(timestamp) {}
  virtual ~Header() = default;

  std::string source;
  TimePoint timestamp;
};

template <> std::shared_ptr<Message> Message::pack<Dictionary>(const Dictionary& dictionary);
template <> std::shared_ptr<Message> Message::pack<Header>(const Header& header);
template <> std::shared_ptr<Dictionary> Message::unpack<Dictionary>(const std::shared_ptr<Message>& message);
template <> std::shared_ptr<Header> Message::unpack<Header>(const std::shared_ptr<Message>& message);

}  // namespace kelvra
