#pragma once
// Reading JSON the way the node's clients expect from a Go server: the first JSON value of the
// input is read and nothing after it is examined; syntax errors, unknown keys and type mismatches
// are reported with the texts of Go's encoding/json, because those texts reach clients and logs
// unchanged. Keys match a field by name, exactly or without regard to letter case; null leaves a
// field as it was; integers refuse fractions and exponents.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quilban::node::model {

struct JSONValue {
    // Declared so that clang (which builds the fuzz targets) does not look at the members' pair
    // type while JSONValue is still incomplete; GCC accepts either form.
    JSONValue() = default;
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // the string's value (invalid UTF-8 repaired), or the number's literal
    std::vector<JSONValue> items;
    std::vector<std::pair<std::string, JSONValue>> members;  // in input order, duplicates kept
};

// Parses the first JSON value of `in`. On success `end` is the offset just after it. On failure
// `error` is the text Go's json.Decoder gives: "EOF" when the input holds only white space,
// "unexpected EOF" when it ends inside the value, otherwise the syntax error
// ("invalid character 'x' looking for beginning of value", ...). Nesting deeper than 10000 levels
// fails with "exceeded max depth" instead of exhausting the stack.
bool ReadFirstValue(std::string_view in, JSONValue& out, std::size_t& end, std::string& error);

// Go's %q of a text: double quotes with Go's backslash escapes.
std::string GoQuote(std::string_view s);

// True when key names the field `name`: exactly, or equal after Go's case folding.
bool KeyMatches(std::string_view key, std::string_view name);

// Binds JSON values to fields, keeping the first error as Go's decoder does (it goes on binding
// after a type error or an unknown key, and reports the first one).
class Binder {
public:
    explicit Binder(bool disallowUnknownFields) : disallowUnknown_(disallowUnknownFields) {}

    struct Field {
        std::string_view name;
        std::function<void(JSONValue const&)> bind;
    };

    // goStruct is the struct's Go name ("DeploymentToken"), goType its qualified type
    // ("model.DeploymentToken") for the error of a value that is not an object.
    void Object(JSONValue const& v, std::string_view goStruct, std::string_view goType,
                std::initializer_list<Field> fields);
    void String(JSONValue const& v, std::string& out);
    void Int(JSONValue const& v, std::int64_t& out);
    void Bool(JSONValue const& v, bool& out);

    bool ok() const { return error_.empty(); }
    std::string const& error() const { return error_; }

private:
    void typeError(std::string_view value, std::string_view goType);
    void fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
    }
    bool disallowUnknown_;
    std::string error_;
    std::vector<std::string_view> fieldStack_;
    std::string_view struct_;
};

}  // namespace quilban::node::model
