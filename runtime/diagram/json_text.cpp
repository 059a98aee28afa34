#include "runtime/diagram/detail/json_text.h"

#include "base/json.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace diagram::detail {

std::string compact_json_text(const nlohmann::json& value) {
    // The one writer of stored JSON, so the size measured here is the size stored.
    std::string out;
    base::json::write_json(out, value);
    return out;
}

namespace {

constexpr std::size_t max_depth = 127;

// Builds the value like nlohmann's own DOM reader, but stops at the first container that would be
// nested 128 deep, so a long run of "[" ends quickly instead of growing a huge tree.
class LimitedDomReader {
public:
    explicit LimitedDomReader(nlohmann::json& root) : m_root(root) {}

    bool null() { return place(nullptr); }
    bool boolean(bool v) { return place(v); }
    bool number_integer(nlohmann::json::number_integer_t v) { return place(v); }
    bool number_unsigned(nlohmann::json::number_unsigned_t v) { return place(v); }
    bool number_float(nlohmann::json::number_float_t v, const std::string&) {
        if (!std::isfinite(v)) return false;  // 1e400 and the like: no double holds them
        return place(v);
    }
    bool string(std::string& v) { return place(std::move(v)); }
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(nlohmann::json::value_t::object); }
    bool key(std::string& k) {
        m_key = &(*m_stack.back())[k];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(nlohmann::json::value_t::array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    nlohmann::json* slot() {
        if (m_stack.empty()) return &m_root;
        nlohmann::json* top = m_stack.back();
        if (top->is_array()) {
            top->push_back(nullptr);
            return &top->back();
        }
        return m_key;
    }
    template <class V>
    bool place(V&& v) {
        *slot() = std::forward<V>(v);
        return true;
    }
    bool open(nlohmann::json::value_t type) {
        if (m_stack.size() >= max_depth) return false;
        nlohmann::json* target = slot();
        *target = nlohmann::json(type);
        m_stack.push_back(target);
        return true;
    }
    bool close() {
        m_stack.pop_back();
        return true;
    }

    nlohmann::json& m_root;
    std::vector<nlohmann::json*> m_stack;
    nlohmann::json* m_key = nullptr;
};

}  // namespace

std::optional<nlohmann::json> read_json_value(std::string_view text) {
    // nlohmann skips a leading byte-order mark; a marker object never carries one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    try {
        nlohmann::json root;
        LimitedDomReader reader(root);
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
        return root;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace diagram::detail
