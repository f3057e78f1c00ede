#pragma once

// Values as diagnostic messages show them.
//
// Every log line of the program inserts run-time values in one of two forms:
// the plain form (text as it is) and the literal notation (text quoted and
// escaped, records as {'key': value}, failures as Kind(args)). Both live here,
// free of widgets, so audio/, strip/ and shell/ all write values the same way.

#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace sonvara {

class Value;

// A failure carried as a value: a kind name and its arguments. A failure with
// one argument (the usual case) carries its message.
struct Failure {
    QString kind;
    std::vector<Value> args;

    Failure() = default;
    Failure(QString kind_name, std::vector<Value> arguments);
    // The usual failure: a kind and one text argument, its message.
    static Failure with_message(const QString& kind_name, const QString& message);

    // The plain form of the failure: its one argument, or the empty text, or
    // the group of its arguments in the notation.
    [[nodiscard]] QString message() const;
};

class Value {
public:
    struct None {
        bool operator==(const None&) const = default;
    };
    // A record holds named fields in a fixed order; only held fields appear.
    using Record = std::vector<std::pair<QString, Value>>;
    struct List {
        std::vector<Value> items;
    };
    // A fixed sequence, shown in parentheses: (a,) for one element.
    struct Group {
        std::vector<Value> items;
    };

    Value() = default;  // None
    Value(None) {}
    Value(std::nullopt_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(QString s) : v_(std::move(s)) {}
    Value(const char* utf8) : v_(QString::fromUtf8(utf8)) {}
    Value(const char16_t* s) : v_(QString::fromUtf16(s)) {}
    Value(Record r) : v_(std::move(r)) {}
    Value(List l) : v_(std::move(l)) {}
    Value(Group g) : v_(std::move(g)) {}
    Value(Failure f) : v_(std::move(f)) {}
    template <class T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o);
    }

    [[nodiscard]] bool is_none() const { return std::holds_alternative<None>(v_); }

    using Storage =
        std::variant<None, bool, std::int64_t, double, QString, Record, List, Group, Failure>;
    [[nodiscard]] const Storage& storage() const { return v_; }

private:
    Storage v_;
};

// {x:r}: the literal notation.
[[nodiscard]] QString repr(const Value& v);
// {x}: the plain form.
[[nodiscard]] QString plain(const Value& v);

// Pieces of the notation, exposed for the tests and for callers that format
// one kind of value directly.
[[nodiscard]] QString repr_text(const QString& s);
[[nodiscard]] QString repr_real(double d);

}  // namespace sonvara
