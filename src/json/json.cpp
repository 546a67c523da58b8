// The JSON layer: Boost.JSON's parser and tree (compiled here, once), our writer and text forms.
#include "json/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/record.hpp"
#include "support/text.hpp"

namespace kmcp::json {

namespace {

boost::json::parse_options parseOptions() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  return options;
}

// The blocks of one message's tree. Most messages fit in the first block, which comes with the
// resource; later blocks double up to kMaxBlock, and an allocation too large for a block gets
// one of its own, so a large tree leaves at most one block's worth unused.
class MessageArena final : public boost::json::memory_resource {
 public:
  MessageArena() = default;
  MessageArena(const MessageArena&) = delete;
  MessageArena& operator=(const MessageArena&) = delete;
  ~MessageArena() override {
    while (blocks_ != nullptr) {
      Block* b = blocks_;
      blocks_ = b->next;
      ::operator delete(b);
    }
  }

 private:
  // A message's tree: a few objects, their keys and short values.
  static constexpr std::size_t kFirstBlock = 768;
  static constexpr std::size_t kMaxBlock = 64 * 1024;
  struct alignas(std::max_align_t) Block {
    Block* next;
  };

  void* take(std::size_t n, std::size_t align) {
    void* p = free_;
    if (std::align(align, n, p, left_) == nullptr) return nullptr;
    free_ = static_cast<unsigned char*>(p) + n;
    left_ -= n;
    return p;
  }

  // A block of `bytes` usable bytes after its header, linked for the destructor.
  unsigned char* newBlock(std::size_t bytes) {
    auto* b = static_cast<Block*>(::operator new(sizeof(Block) + bytes));
    b->next = blocks_;
    blocks_ = b;
    return reinterpret_cast<unsigned char*>(b + 1);
  }

  void* do_allocate(std::size_t n, std::size_t align) override {
    if (void* p = take(n, align)) return p;
    const std::size_t worstCase = n + (align > alignof(Block) ? align : 0);
    if (worstCase > kMaxBlock / 4) {
      // Its own block; the current one keeps serving small allocations.
      void* p = newBlock(worstCase);
      std::size_t room = worstCase;
      return std::align(align, n, p, room);
    }
    nextBlock_ = std::max(std::min(nextBlock_ * 2, kMaxBlock), worstCase);
    free_ = newBlock(nextBlock_);
    left_ = nextBlock_;
    return take(n, align);
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  alignas(std::max_align_t) unsigned char first_[kFirstBlock];
  void* free_ = first_;
  std::size_t left_ = kFirstBlock;
  std::size_t nextBlock_ = kFirstBlock;
  Block* blocks_ = nullptr;
};

// The memory of a parser's own stack, counted: a parser that grew it for a large message is
// made anew rather than keeping it.
class CountedMemory final : public boost::json::memory_resource {
 public:
  std::size_t held() const { return held_; }

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    void* p = upstream_->allocate(n, align);
    held_ += n;
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    upstream_->deallocate(p, n, align);
    held_ -= n;
  }
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  boost::json::storage_ptr upstream_;
  std::size_t held_ = 0;
};

// Boost's own tree builder, except that numbers with a fraction or exponent are converted from
// their full text with std::from_chars: this Boost's fast conversion is off by one unit in the
// last place for many inputs, which would change the digits of values passed through us.
struct ExactHandler {
  static constexpr std::size_t max_object_size = object::max_size();
  static constexpr std::size_t max_array_size = array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;
  std::string number;  // the text of a number split across writes

  explicit ExactHandler(boost::json::storage_ptr stackMemory) : st(std::move(stackMemory)) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
    number.append(s.data(), s.size());
    double d = 0;
    const auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), d);
    const bool ok = err == std::errc() && end == number.data() + number.size();
    number.clear();
    if (!ok) {
      // Out of double's range: not a number this side can hold.
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

boost::json::storage_ptr messageStorage() {
  return boost::json::make_shared_resource<MessageArena>();
}

struct StreamParser::Impl {
  // A parser whose stack grew past this for one message, or that read a message this long, is
  // made anew after it, so that it does not keep that memory while it waits for small ones.
  static constexpr std::size_t kKeepAtMost = 64 * 1024;

  // Ready for a message, whose tree goes to `storage`.
  void begin(boost::json::storage_ptr storage) {
    if (!parser) parser.emplace(parseOptions(), boost::json::storage_ptr(&stackMemory));
    parser->handler().st.reset(std::move(storage));
  }
  // Done with the message, taken or given up: nothing of it stays here.
  void end() {
    if (stackMemory.held() > kKeepAtMost || bytes > kKeepAtMost) {
      parser.reset();
    } else {
      parser->reset();
      parser->handler().st.reset();
      parser->handler().number.clear();
    }
    bytes = 0;
  }
  std::size_t writeSome(bool more, const char* data, std::size_t size,
                        boost::system::error_code& ec) {
    const std::size_t n = parser->write_some(more, data, size, ec);
    bytes += n;
    return n;
  }

  CountedMemory stackMemory;  // before the parser, which gives it back when it goes
  std::optional<boost::json::basic_parser<ExactHandler>> parser;
  std::size_t bytes = 0;  // read since the message began
};

StreamParser::StreamParser() : impl_(std::make_unique<Impl>()) { impl_->begin(messageStorage()); }
StreamParser::~StreamParser() = default;

std::size_t StreamParser::writeSome(const char* data, std::size_t size,
                                    boost::system::error_code& ec) {
  return impl_->writeSome(true, data, size, ec);
}

bool StreamParser::done() const { return impl_->parser->done(); }

value StreamParser::release() { return impl_->parser->handler().st.release(); }

void StreamParser::reset() {
  impl_->end();
  impl_->begin(messageStorage());
}

namespace {

// One T for the calling thread, made on first use. On Windows it is never destroyed: MinGW's
// destructors of thread_local objects may run after the thread's storage is gone and crash
// the thread's exit, so a thread that ends leaves its few kilobytes behind instead.
template <class T>
T& perThread() {
#ifdef _WIN32
  thread_local T* t = nullptr;
  if (t == nullptr) t = new T;
  return *t;
#else
  thread_local T t;
  return t;
#endif
}

Result<value> parseInto(std::string_view text, boost::json::storage_ptr storage) {
  // The thread's parser: its stack serves one parse after another.
  StreamParser::Impl& p = perThread<StreamParser::Impl>();
  p.begin(std::move(storage));
  boost::system::error_code ec;
  const std::size_t n = p.writeSome(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  Result<value> out =
      ec ? Result<value>(Error{ec.message()}) : Result<value>(p.parser->handler().st.release());
  p.end();
  return out;
}

}  // namespace

Result<value> parse(std::string_view text) { return parseInto(text, {}); }

Result<value> parseMessage(std::string_view text) { return parseInto(text, messageStorage()); }

namespace {

constexpr char kHex[] = "0123456789abcdef";

void writeValue(std::string& out, const value& v);

// The members of the objects being written, each object's sorted after its parent's: one list
// for the thread, so that writing a tree allocates nothing for its objects once the list has
// grown. A list grown past kKeepMembers for a large object is given back when its tree is done.
class SortedMembers {
 public:
  explicit SortedMembers(const object& o) : list_(threadList()), base_(list_.size()) {
    for (const auto& kv : o) list_.push_back(&kv);
    std::sort(list_.begin() + static_cast<std::ptrdiff_t>(base_), list_.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    end_ = list_.size();
  }
  ~SortedMembers() {
    list_.resize(base_);
    if (base_ == 0 && list_.capacity() > kKeepMembers) std::vector<Member>().swap(list_);
  }
  SortedMembers(const SortedMembers&) = delete;
  SortedMembers& operator=(const SortedMembers&) = delete;

  // By index: the members of nested objects may move the list.
  template <class F>
  void forEach(F&& f) const {
    for (std::size_t i = base_; i < end_; ++i) f(*list_[i], i == base_);
  }

 private:
  using Member = const boost::json::key_value_pair*;
  static constexpr std::size_t kKeepMembers = 1024;
  static std::vector<Member>& threadList() { return perThread<std::vector<Member>>(); }
  std::vector<Member>& list_;
  std::size_t base_;
  std::size_t end_;
};

void writeObject(std::string& out, const object& o) {
  out.push_back('{');
  SortedMembers(o).forEach([&out](const boost::json::key_value_pair& kv, bool first) {
    if (!first) out.push_back(',');
    writeString(out, kv.key());
    out.push_back(':');
    writeValue(out, kv.value());
  });
  out.push_back('}');
}

void writeValue(std::string& out, const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      out += formatNumber(toDouble(v));
      break;
    case boost::json::kind::string:
      writeString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, item);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object:
      writeObject(out, v.get_object());
      break;
  }
}

// Shortest round-trip digits of d in the given form.
std::string toChars(double d, std::chars_format form) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, form);
  return std::string(buf, end);
}

// Plain decimal form of the shortest round-trip digits, padded with zeros: 9.999999999999999e20
// is "999999999999999900000", not the exact binary value's "999999999999999868928" that a fixed
// conversion prints.
std::string plainDecimal(double d) {
  const std::string sci = toChars(d, std::chars_format::scientific);
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::string digits;
  for (; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int n = static_cast<int>(digits.size());
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  }
  return out;
}

}  // namespace

double toDouble(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_:
      return v.get_double();
    default:
      return 0;
  }
}

std::string formatNumber(double d) {
  if (!std::isfinite(d)) return "null";
  const double a = std::fabs(d);
  if (a == 0) return std::signbit(d) ? "-0" : "0";
  if (a >= 1e-6 && a < 1e21) return plainDecimal(d);
  std::string s = toChars(d, std::chars_format::scientific);
  // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
  const size_t n = s.size();
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

// Printable ASCII that is written as it is.
constexpr bool plainChar(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// How many characters from `from` on are plain. Long texts are mostly plain, so the scan takes
// sixteen bytes a step where the processor allows.
size_t plainRunEnd(std::string_view s, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed, bytes from 0x80 on are negative: one compare finds them and the controls.
    __m128i special = _mm_cmplt_epi8(v, space);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, less));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, greater));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, amp));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
  }
#endif
  while (i < s.size() && plainChar(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

void writeString(std::string& out, std::string_view s) {
  // Room for the text and a little more, so a long text is not moved again by the few bytes
  // written after it.
  out.reserve(out.size() + s.size() + s.size() / 16 + 16);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain characters in one append.
    const size_t run = plainRunEnd(s, i);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t len = 0;
    const int32_t cp = text::decodeUtf8(s, i, len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

void writeTo(std::string& out, const value& v) { writeValue(out, v); }

std::string write(const value& v) {
  std::string out;
  out.reserve(128);  // most trees written alone are small arguments and results
  writeValue(out, v);
  return out;
}

std::string write(const object& o) {
  std::string out;
  out.reserve(128);
  writeObject(out, o);
  return out;
}

std::string goFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // %g with the shortest digits: exponent form when the exponent is below -4 or at least 6.
  std::string sci = toChars(d, std::chars_format::scientific);
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  return plainDecimal(d);
}

void appendGoValue(std::string& out, const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      out += goFloat(toDouble(v));
      break;
    case boost::json::kind::string:
      out.append(v.get_string().data(), v.get_string().size());
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        appendGoValue(out, item);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object:
      appendGoValue(out, v.get_object());
      break;
  }
}

void appendGoValue(std::string& out, const object& o) {
  out += "map[";
  SortedMembers(o).forEach([&out](const boost::json::key_value_pair& kv, bool first) {
    if (!first) out.push_back(' ');
    out.append(kv.key().data(), kv.key().size());
    out.push_back(':');
    appendGoValue(out, kv.value());
  });
  out.push_back(']');
}

std::string goValue(const value& v) {
  std::string out;
  appendGoValue(out, v);
  return out;
}

// ---- Writer ----

void Writer::beforeValue() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

Writer& Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

Writer& Writer::endObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

Writer& Writer::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  beforeValue();
  writeString(out_, name);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  beforeValue();
  writeString(out_, s);
  return *this;
}

Writer& Writer::integer(std::int64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::tree(const value& v) {
  beforeValue();
  writeValue(out_, v);
  return *this;
}

Writer& Writer::tree(const object& o) {
  beforeValue();
  writeObject(out_, o);
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

// ---- record reading ----

std::string_view kindName(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

Error typeError(const value& got, std::string_view path, std::string_view type) {
  return Error{"json: cannot unmarshal " + std::string(kindName(got)) + " into field " +
               text::quote(path) + " of type " + std::string(type)};
}

Result<std::int64_t> toInt64(const value& v, const std::string& path) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_number()) {
    return Error{"json: cannot unmarshal number " + formatNumber(toDouble(v)) + " into field " +
                 text::quote(path) + " of type int64"};
  }
  return typeError(v, path, "int64");
}

}  // namespace kmcp::json
