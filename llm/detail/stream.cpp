/*
 * Writes the JSON body of a streaming chat request and reads the reply's event lines as they
 * arrive. ChatStream::feed cuts incoming bytes into lines, and take_line checks each one, parses
 * its payload with parse_chunk and passes the text pieces to the sink while it updates the
 * statistics. parse_chunk runs a JsonReader that picks out content and usage and skips the other
 * fields. The state m_end leaves Open once and then stays put, so feed takes no more bytes. finish
 * must come after the last feed: it handles an unfinished last line and turns the state into the
 * result.
 */
#include "llm/detail/stream.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace llm::detail {

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Matches by prefix, so longer model names that begin this way count too.
bool uses_reasoning_effort(std::string_view model) { return model.starts_with("gpt-6"); }

// ---- Request body ----

void append_json_string(std::string& out, std::string_view text) {
    std::string repaired;
    if (!base::text::is_valid_utf8(text)) {
        repaired = base::text::decode_utf8_lossy(text);
        // The view now points into the local copy, which lives until the function returns.
        text = repaired;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string json_number(double value) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value)) return "null";
    std::string out;
    // Read from the sign bit rather than by comparing with 0, so negative zero comes out as
    // "-0.0".
    if (std::signbit(value)) out.push_back('-');
    value = std::fabs(value);
    if (value == 0) return out + "0.0";

    // Shortest round-trip digits, then laid out as fixed notation for exponents -5 < kk <= 16 and as
    // scientific notation without padding or "+" beyond that.
    char buf[64];
    // The shortest form of a double fits well within 64 characters, so `ec` needs no test.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars accepts a leading "-" but not a "+".
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    // 1500 is "1.5e+03": digits "15", length 2, exponent 3, so kk = 4 and k = 2, which is the
    // number of zeros to add.
    int length = static_cast<int>(digits.size());
    int kk = exponent + 1;  // 10^(kk-1) <= value < 10^kk
    int k = kk - length;
    // A whole number: 1500 becomes "15", two zeros and ".0". The largest power of ten written this
    // way is 1e15, with kk = 16.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

// Lays the object out by hand with two-space indentation and its keys in alphabetical order. A
// request carries either reasoning_effort or temperature, never both: a null pointer selects
// temperature.
std::string chat_request_body(const std::vector<ChatMessage>& messages, std::string_view model,
                              const std::string* reasoning_effort, float temperature,
                              std::uint32_t max_completion_tokens) {
    std::string out;
    // Only an estimate to save reallocations; text with many escapes can exceed it, and the string
    // then grows as usual.
    std::size_t text_size = model.size();
    for (const auto& m : messages) text_size += m.content.size() + m.role.size() + 48;
    out.reserve(text_size + 256);
    out += "{\n  \"max_completion_tokens\": ";
    out += std::to_string(max_completion_tokens);
    out += ",\n  \"messages\": ";
    if (messages.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < messages.size(); ++i) {
            out += "    {\n      \"content\": ";
            append_json_string(out, messages[i].content);
            out += ",\n      \"role\": ";
            append_json_string(out, messages[i].role);
            out += i + 1 < messages.size() ? "\n    },\n" : "\n    }\n";
        }
        out += "  ]";
    }
    out += ",\n  \"model\": ";
    append_json_string(out, model);
    if (reasoning_effort) {
        out += ",\n  \"reasoning_effort\": ";
        append_json_string(out, *reasoning_effort);
    }
    out += ",\n  \"stream\": true,\n  \"stream_options\": {\n    \"include_usage\": true\n  }";
    if (!reasoning_effort) {
        out += ",\n  \"temperature\": ";
        out += json_number(static_cast<double>(temperature));
    }
    out += "\n}";
    return out;
}

// ---- Chunk reader ----

namespace {

// Objects and arrays are read by recursion, so this bounds the stack that a deeply nested payload
// can use.
constexpr int max_depth = 128;

// A strict JSON reader over one payload, just enough to pick out the chunk's fields and skip the rest.
class JsonReader {
public:
    // Keeps pointers into `text`, so the payload must outlive the reader and the views it hands
    // out. After a method has failed the position means nothing, and callers give up the whole
    // payload.
    explicit JsonReader(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}

    void skip_ws() {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) ++m_p;
    }
    // Skips white space but leaves the character itself unread.
    bool at(char c) {
        skip_ws();
        return m_p < m_end && *m_p == c;
    }
    bool at_end() {
        skip_ws();
        return m_p == m_end;
    }
    bool null_literal() { return at('n') && literal("null"); }

    // Calls `field` with each key while the reader stands at its value; `field` must read exactly
    // that value, or return false to give up. The key may be a view into m_key, which nested
    // objects reuse, so it has to be compared before the value is read. A comma must be followed
    // by another key, so "{"a":1,}" is refused.
    template <class F>
    bool object(F&& field) {
        if (!at('{') || ++m_depth > max_depth) return false;
        ++m_p;
        if (at('}')) return close();
        for (;;) {
            std::string_view key;
            if (!at('"') || !string(m_key, key, true) || !at(':')) return false;
            ++m_p;
            skip_ws();
            if (!field(key)) return false;
            if (at('}')) return close();
            if (!at(',')) return false;
            ++m_p;
        }
    }

    // Works like object(): `element` is called at the start of each value and must read exactly
    // that one. An empty array never calls it.
    template <class F>
    bool array(F&& element) {
        if (!at('[') || ++m_depth > max_depth) return false;
        ++m_p;
        if (at(']')) return close();
        for (;;) {
            skip_ws();
            if (!element()) return false;
            if (at(']')) return close();
            if (!at(',')) return false;
            ++m_p;
        }
    }

    // At the opening quote. The text is a view into the payload, or into `buffer` when it had escapes.
    // `strict` refuses unpaired surrogate escapes, which no UTF-8 text can hold.
    bool string(std::string& buffer, std::string_view& text, bool strict) {
        // First pass: text without escapes needs no copy and is returned as a view into the
        // payload.
        const char* start = ++m_p;
        while (m_p < m_end) {
            auto c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                text = std::string_view(start, static_cast<std::size_t>(m_p - start));
                ++m_p;
                return true;
            }
            if (c == '\\') break;
            if (c < 0x20) return false;
            ++m_p;
        }
        // Reached at the first backslash or at the end of the payload. What was read so far is
        // copied, and the second loop goes on from there; at the end it does not run and the
        // string counts as unterminated.
        buffer.assign(start, static_cast<std::size_t>(m_p - start));
        while (m_p < m_end) {
            auto c = static_cast<unsigned char>(*m_p++);
            if (c == '"') {
                text = buffer;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                buffer.push_back(static_cast<char>(c));
                continue;
            }
            if (m_p == m_end) return false;
            switch (*m_p++) {
                case '"': buffer.push_back('"'); break;
                case '\\': buffer.push_back('\\'); break;
                case '/': buffer.push_back('/'); break;
                case 'b': buffer.push_back('\b'); break;
                case 'f': buffer.push_back('\f'); break;
                case 'n': buffer.push_back('\n'); break;
                case 'r': buffer.push_back('\r'); break;
                case 't': buffer.push_back('\t'); break;
                case 'u': {
                    char32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        char32_t low = 0;
                        if (m_end - m_p >= 6 && m_p[0] == '\\' && m_p[1] == 'u') {
                            m_p += 2;
                            if (!hex4(low)) return false;
                            if (low >= 0xDC00 && low <= 0xDFFF) {
                                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                            } else if (strict) {
                                return false;
                            } else {
                                cp = low;  // only being skipped
                            }
                        } else if (strict) {
                            return false;
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF && strict) {
                        return false;
                    }
                    base::text::append_utf8(buffer, cp);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

    // A JSON number; with `value`, only a non-negative integer that fits 64 bits is accepted.
    bool number(std::optional<std::uint64_t>* value) {
        const char* start = m_p;
        bool negative = m_p < m_end && *m_p == '-';
        if (negative) ++m_p;
        if (m_p == m_end) return false;
        // JSON allows no leading zeros. For "012" reading stops after the "0", and the caller then
        // finds "1" where a comma or a closing bracket must stand.
        if (*m_p == '0') {
            ++m_p;
        } else if (is_digit()) {
            while (is_digit()) ++m_p;
        } else {
            return false;
        }
        bool integral = true;
        if (m_p < m_end && *m_p == '.') {
            ++m_p;
            if (!is_digit()) return false;
            while (is_digit()) ++m_p;
            integral = false;
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p < m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
            if (!is_digit()) return false;
            while (is_digit()) ++m_p;
            integral = false;
        }
        if (!value) return true;
        // Values such as -1, 1.0 and 1e3 are valid JSON but no token counts, so they are refused
        // here.
        if (negative || !integral) return false;
        std::uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(start, m_p, v);
        // from_chars reports values beyond 64 bits, such as 18446744073709551616, instead of
        // wrapping them.
        if (ec != std::errc() || ptr != m_p) return false;
        *value = v;
        return true;
    }

    // Both null and a number are accepted; null leaves the value empty, so "unknown" stays
    // distinct from 0.
    bool unsigned_or_null(std::optional<std::uint64_t>& value) {
        value.reset();
        if (null_literal()) return true;
        return number(&value);
    }

    // Checks the syntax of what it skips, so a malformed value in an ignored field still makes the
    // whole payload fail.
    bool skip_value() {
        skip_ws();
        if (m_p == m_end) return false;
        switch (*m_p) {
            case '{': return object([this](std::string_view) { return skip_value(); });
            case '[': return array([this] { return skip_value(); });
            case '"': {
                std::string_view ignored;
                return string(m_scratch, ignored, false);
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            // Any character that starts no other kind of value ends here too, and number() refuses
            // it.
            default: return number(nullptr);
        }
    }

private:
    // Steps over the closing bracket and undoes the depth count made when the object or array was
    // opened.
    bool close() {
        ++m_p;
        --m_depth;
        return true;
    }
    bool is_digit() const { return m_p < m_end && *m_p >= '0' && *m_p <= '9'; }
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(m_end - m_p) < word.size() || std::memcmp(m_p, word.data(), word.size()) != 0)
            return false;
        m_p += word.size();
        return true;
    }
    bool hex4(char32_t& out) {
        if (m_end - m_p < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *m_p++;
            out <<= 4;
            if (c >= '0' && c <= '9') out |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') out |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') out |= static_cast<char32_t>(c - 'A' + 10);
            else return false;
        }
        return true;
    }

    const char* m_p;
    const char* m_end;
    int m_depth = 0;
    std::string m_key;
    std::string m_scratch;
};

// A field name may be given once per object.
bool first_time(bool& seen) {
    if (seen) return false;
    seen = true;
    return true;
}

// Appends the delta's text to chunk.contents. A null content adds nothing, while content of
// another type refuses the whole chunk.
bool parse_delta(JsonReader& r, Chunk& chunk) {
    bool seen_content = false;
    return r.object([&](std::string_view key) {
        if (key != "content") return r.skip_value();
        if (!first_time(seen_content)) return false;
        if (r.null_literal()) return true;
        if (!r.at('"')) return false;
        // The vector is not shrunk between chunks; content_count says how many slots are in use,
        // so old strings lend their memory to new text.
        if (chunk.contents.size() <= chunk.content_count) chunk.contents.emplace_back();
        std::string& slot = chunk.contents[chunk.content_count];
        std::string_view text;
        if (!r.string(slot, text, true)) return false;
        // Text with escapes was decoded straight into the slot; text without them is still a view
        // into the payload and is copied now.
        if (text.data() != slot.data()) slot.assign(text);
        ++chunk.content_count;
        return true;
    });
}

// Each choice adds its text in the order of the array, so the pieces of several choices follow one
// another in chunk.contents. A delta that is not an object, null included, refuses the chunk.
bool parse_choice(JsonReader& r, Chunk& chunk) {
    bool seen_delta = false;
    return r.object([&](std::string_view key) {
        if (key != "delta") return r.skip_value();
        return first_time(seen_delta) && parse_delta(r, chunk);
    });
}

bool parse_prompt_details(JsonReader& r, Chunk& chunk) {
    bool seen_cached = false;
    return r.object([&](std::string_view key) {
        if (key != "cached_tokens") return r.skip_value();
        return first_time(seen_cached) && r.unsigned_or_null(chunk.cached_tokens);
    });
}

// Fields that are absent leave their counts empty, as parse_chunk reset both before reading.
bool parse_usage(JsonReader& r, Chunk& chunk) {
    bool seen_prompt = false, seen_details = false;
    return r.object([&](std::string_view key) {
        if (key == "prompt_tokens") return first_time(seen_prompt) && r.unsigned_or_null(chunk.prompt_tokens);
        if (key == "prompt_tokens_details") {
            if (!first_time(seen_details)) return false;
            chunk.cached_tokens.reset();
            return r.null_literal() || parse_prompt_details(r, chunk);
        }
        return r.skip_value();
    });
}

}  // namespace

// The chunk is reused from payload to payload, so its counts and usage are reset first, while
// contents keeps its strings. After false it may be half filled and must not be used.
bool parse_chunk(std::string_view payload, Chunk& chunk) {
    chunk.content_count = 0;
    chunk.has_usage = false;
    chunk.prompt_tokens.reset();
    chunk.cached_tokens.reset();
    JsonReader r(payload);
    bool seen_choices = false, seen_usage = false;
    bool parsed = r.object([&](std::string_view key) {
        if (key == "choices")
            return first_time(seen_choices) && r.array([&] { return parse_choice(r, chunk); });
        if (key == "usage") {
            if (!first_time(seen_usage)) return false;
            // A null usage leaves has_usage false, so the caller keeps the numbers of an earlier
            // chunk.
            if (r.null_literal()) return true;
            chunk.has_usage = true;
            return parse_usage(r, chunk);
        }
        return r.skip_value();
    });
    // Anything but white space after the object refuses the payload.
    return parsed && r.at_end();
}

// ---- Stream reader ----

namespace {

// Most of the work for plain ASCII is done eight bytes at a time: the mask keeps the top bit of
// each byte, and one set bit sends the whole line to the full check. A line of 11 bytes takes one
// word and then three single bytes.
bool is_valid_line(std::string_view line) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(line.data());
    std::size_t n = line.size(), i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        // memcpy reads the word at any address, without the alignment a direct load would need.
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull) return base::text::is_valid_utf8(line);
    }
    for (; i < n; ++i)
        if (p[i] & 0x80) return base::text::is_valid_utf8(line);
    return true;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trims Unicode white space; ASCII ends, the common case, need no decoding.
std::string_view trim_payload(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    // In UTF-8 every byte of a non-ASCII character is 0x80 or above, so looking at the two end
    // bytes shows whether wider white space is possible.
    if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80))
        return base::text::trim(s);
    return s;
}

}  // namespace

ChatStream::ChatStream(const std::atomic<bool>* cancel, const DeltaSink& sink, CompletionStats& stats,
                       Clock::time_point start)
    : m_cancel(cancel), m_sink(sink), m_stats(stats), m_start(start) {}

// Returns false each time, so that feed and take_line can record the failure and stop in one
// statement.
bool ChatStream::read_failed(std::string why) {
    // A cancellation seen at the same read wins over the error.
    if (cancel_raised()) {
        m_end = End::Cancelled;
    } else {
        m_end = End::Failed;
        m_error = std::move(why);
    }
    return false;
}

// Pieces may be cut anywhere: "da" and then "ta: x\n" form one line, with "da" waiting in
// m_partial. False means that m_end is set and the sender should stop the transfer.
bool ChatStream::feed(std::string_view bytes) {
    if (m_end != End::Open) return false;
    try {
        while (!bytes.empty()) {
            const void* found = std::memchr(bytes.data(), '\n', bytes.size());
            if (!found) {
                // Checked before appending, so an endless line cannot fill the memory.
                if (m_partial.size() + bytes.size() > max_line)
                    return read_failed("a line of the stream is longer than 10 MiB");
                m_partial.append(bytes);
                return true;
            }
            auto length = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
            std::string_view line = bytes.substr(0, length);
            // With nothing waiting, the line is used in place, as a view into the incoming bytes;
            // only a line that was cut is put together in m_partial.
            if (!m_partial.empty()) {
                if (m_partial.size() + length > max_line)
                    return read_failed("a line of the stream is longer than 10 MiB");
                m_partial.append(line);
                line = m_partial;
            }
            bytes.remove_prefix(length + 1);
            bool go_on = take_line(line);
            // Cleared only after take_line, because `line` may be a view into it.
            m_partial.clear();
            if (!go_on) return false;
        }
        return true;
    } catch (const std::exception& e) {
        // Exceptions from the sink arrive here as well and end the stream like a read error.
        return read_failed(e.what());
    } catch (...) {
        return read_failed("the stream could not be handled");
    }
}

bool ChatStream::take_line(std::string_view line) {
    // Lines may end in "\r\n" as well as "\n".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Checked for every line, including those ignored below, and before the JSON reader, which
    // does not check the encoding itself.
    if (!is_valid_line(line)) return read_failed("stream did not contain valid UTF-8");
    if (cancel_raised()) {
        m_end = End::Cancelled;
        return false;
    }
    // Blank separators, comments and other event fields carry nothing needed here.
    if (!line.starts_with("data:")) return true;
    // The space after the colon is optional, so "data:x" and "data: x" give the same payload.
    std::string_view payload = trim_payload(line.substr(5));
    if (payload == "[DONE]") {
        m_end = End::Done;
        return false;
    }
    // A payload that cannot be parsed is passed over as a whole, and the stream goes on with the
    // next line.
    if (!parse_chunk(payload, m_chunk)) return true;
    if (m_chunk.has_usage) {
        // A later usage replaces both numbers, also with empty ones if it leaves them out.
        m_stats.prompt_tokens = m_chunk.prompt_tokens;
        m_stats.cached_tokens = m_chunk.cached_tokens;
    }
    for (std::size_t i = 0; i < m_chunk.content_count; ++i) {
        const std::string& text = m_chunk.contents[i];
        // Empty pieces neither reach the sink nor count, so first_token_ms marks the first real
        // text.
        if (text.empty()) continue;
        // Taken before the sink runs, so the time the sink spends is not included.
        if (m_stats.chunk_count == 0) m_stats.first_token_ms = elapsed_ms(m_start);
        ++m_stats.chunk_count;
        if (m_sink(text) == DeltaFlow::Stop) {
            // A stop asked for by the sink is reported in the same way as a raised cancel flag.
            m_end = End::Cancelled;
            return false;
        }
    }
    return true;
}

// If feed has already ended the stream, `read_error` is ignored: the broken transfer is then only
// the result of that stop.
base::Result<void> ChatStream::finish(const std::optional<std::string>& read_error) {
    if (m_end == End::Open) {
        if (read_error) {
            read_failed(*read_error);
        } else {
            // The body ended: a last line without its "\n" still counts.
            if (!m_partial.empty()) {
                std::string last = std::move(m_partial);
                m_partial.clear();
                // The return value is not needed, since take_line leaves its outcome in m_end.
                take_line(last);
            }
            // A body that ends cleanly without "[DONE]" counts as complete.
            if (m_end == End::Open) m_end = End::Done;
        }
    }
    m_stats.total_ms = elapsed_ms(m_start);
    // The statistics are filled in for every outcome. Only a failure returns an error; a cancelled
    // stream returns success, and callers tell it apart by this flag.
    m_stats.cancelled = m_end == End::Cancelled;
    if (m_end == End::Failed) return base::Error("reading LLM stream", {m_error});
    return base::ok();
}

}  // namespace llm::detail
