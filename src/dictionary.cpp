// Dictionary values as text, and the packed forms of Dictionary and Header.
#include "kelvra/dictionary.h"

#include <cstdint>
#include <locale>
#include <sstream>

#include "kelvra/codec.h"

namespace kelvra {

bool Dictionary::valid_argument_name(const std::string& key) const {
  for (unsigned char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The classic locale keeps the wire text free of digit grouping whatever the
// application has made the global locale.
template <>
std::string Dictionary::T_as_string<int>(const int& value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

template <>
std::string Dictionary::T_as_string<bool>(const bool& value) {
  return value ? "1" : "0";
}

template <>
std::string Dictionary::T_as_string<std::string>(const std::string& value) {
  return value;
}

// Stream extraction: leading space skipped, stops at the first non-digit,
// clamps out-of-range values, and leaves 0 when there is no number at all
// (the empty text included).
template <>
int Dictionary::string_as_T<int>(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  int value = 0;
  in >> value;
  return value;
}

template <>
bool Dictionary::string_as_T<bool>(const std::string& text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return !(upper == "FALSE" || upper == "F" || upper == "NO" || upper == "N" || upper == "0" || upper == "NONE");
}

template <>
std::string Dictionary::string_as_T<std::string>(const std::string& text) {
  return text;
}

static void write_dictionary(MessageWriter& writer, const Dictionary& dictionary) {
  writer.write_integer(static_cast<int>(dictionary.size()));
  for (const auto& entry : dictionary) {
    writer.write_string(entry.first);
    writer.write_string(entry.second);
  }
}

template <>
std::shared_ptr<Message> Message::pack<Dictionary>(const Dictionary& dictionary) {
  // Measuring first lets the one allocation be exact, so the message takes
  // the writer's block as it is.
  DummyWriter measure;
  write_dictionary(measure, dictionary);
  MessageWriter writer(measure.get_length());
  write_dictionary(writer, dictionary);
  return std::make_shared<BufferedMessage>(writer);
}

template <>
std::shared_ptr<Message> Message::pack<Header>(const Header& header) {
  MessageWriter writer(header.source.size() + 16);
  writer.write_string(header.source);
  write_timestamp(writer, header.timestamp);
  return std::make_shared<BufferedMessage>(writer);
}

template <>
std::shared_ptr<Dictionary> Message::unpack<Dictionary>(const std::shared_ptr<Message>& message) {
  MessageReader reader(message);
  auto dictionary = std::make_shared<Dictionary>();
  int count = reader.read_integer();
  // Each pair takes at least 8 bytes, so a huge count ends in
  // EndOfBufferException after at most length / 8 rounds.
  for (int i = 0; i < count; ++i) {
    std::string key = reader.read_string();
    std::string value = reader.read_string();
    dictionary->set<std::string>(key, value);
  }
  return dictionary;
}

template <>
std::shared_ptr<Header> Message::unpack<Header>(const std::shared_ptr<Message>& message) {
  MessageReader reader(message);
  auto header = std::make_shared<Header>(
      std::string(), std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  header->source = reader.read_string();
  header->timestamp = read_timestamp(reader);
  return header;
}

}  // namespace kelvra
