/*
 * Formats Values for messages in two forms. repr visits the variant storage and recurses through
 * records, lists, groups and failures. plain returns text and failure messages as they are and
 * uses repr for everything else. repr_text quotes and escapes text one code point at a time, and
 * repr_real writes a double from its shortest round-trip digits, switching to scientific form only
 * for very large or very small exponents.
 */
#include "value_notation.h"

#include "code_points.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace sonvara {

Failure::Failure(QString kind_name, std::vector<Value> arguments)
    : kind(std::move(kind_name)), args(std::move(arguments)) {}

Failure Failure::with_message(const QString& kind_name, const QString& message) {
    return Failure(kind_name, {Value(message)});
}

// With no arguments the message is empty. With one argument it is that argument's plain form, so
// text stays unquoted. With several it is their group in the notation, so 'a' and 1 give ('a', 1).
QString Failure::message() const {
    if (args.empty()) return {};
    if (args.size() == 1) return plain(args.front());
    return repr(Value(Value::Group{args}));
}

namespace {

// ASCII controls and DEL are escaped and the rest of ASCII is printable. Beyond ASCII the ICU
// general category decides, so separators such as a no-break space, format characters and
// unassigned code points are escaped too.
bool is_printable(char32_t c) {
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) return true;
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
        return false;
    default:
        return true;
    }
}

void append_hex_escape(QString& out, char32_t c) {
    if (c <= 0xff)
        out += QStringLiteral("\\x%1").arg(static_cast<uint>(c), 2, 16, QLatin1Char('0'));
    else if (c <= 0xffff)
        out += QStringLiteral("\\u%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
    else
        out += QStringLiteral("\\U%1").arg(static_cast<uint>(c), 8, 16, QLatin1Char('0'));
}

void append_joined(QString& out, const std::vector<Value>& items) {
    bool first = true;
    for (const Value& item : items) {
        if (!first) out += QLatin1String(", ");
        first = false;
        out += repr(item);
    }
}

struct ReprVisitor {
    QString operator()(Value::None) const { return QStringLiteral("None"); }
    QString operator()(bool b) const { return b ? QStringLiteral("True") : QStringLiteral("False"); }
    QString operator()(std::int64_t i) const { return QString::number(i); }
    QString operator()(double d) const { return repr_real(d); }
    QString operator()(const QString& s) const { return repr_text(s); }
    QString operator()(const Value::Record& r) const {
        QString out = QStringLiteral("{");
        bool first = true;
        for (const auto& [name, value] : r) {
            if (!first) out += QLatin1String(", ");
            first = false;
            out += repr_text(name);
            out += QLatin1String(": ");
            out += repr(value);
        }
        out += QLatin1Char('}');
        return out;
    }
    QString operator()(const Value::List& l) const {
        QString out = QStringLiteral("[");
        append_joined(out, l.items);
        out += QLatin1Char(']');
        return out;
    }
    QString operator()(const Value::Group& g) const {
        QString out = QStringLiteral("(");
        append_joined(out, g.items);
        // A one-element group gets a trailing comma, (1,), so it reads differently from a bare
        // value in parentheses. An empty group gives ().
        if (g.items.size() == 1) out += QLatin1Char(',');
        out += QLatin1Char(')');
        return out;
    }
    QString operator()(const Failure& f) const {
        QString out = f.kind;
        out += QLatin1Char('(');
        append_joined(out, f.args);
        out += QLatin1Char(')');
        return out;
    }
};

}  // namespace

QString repr_text(const QString& s) {
    const bool has_single = s.contains(QLatin1Char('\''));
    const bool has_double = s.contains(QLatin1Char('"'));
    // Double quotes are used only when the text has a single quote and no double quote, so it's
    // becomes "it's". Otherwise single quotes are used, and any chosen quote inside the text is
    // backslash-escaped.
    const QChar quote = (has_single && !has_double) ? QLatin1Char('"') : QLatin1Char('\'');

    QString out;
    out.reserve(s.size() + 2);
    out += quote;
    for_each_code_point(s, [&](char32_t c) {
        switch (c) {
        // Backslash, tab, newline and carriage return get short escapes before the printable
        // check, so they never reach the hex form.
        case U'\\': out += QLatin1String("\\\\"); return;
        case U'\t': out += QLatin1String("\\t"); return;
        case U'\n': out += QLatin1String("\\n"); return;
        case U'\r': out += QLatin1String("\\r"); return;
        default: break;
        }
        if (c == quote.unicode()) {
            out += QLatin1Char('\\');
            out += quote;
        } else if (is_printable(c)) {
            append_code_point(out, c);
        } else {
            append_hex_escape(out, c);
        }
    });
    out += quote;
    return out;
}

QString repr_real(double d) {
    if (std::isnan(d)) return QStringLiteral("nan");
    if (std::isinf(d)) return d < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");

    // The shortest digits that read back as the same double, in scientific
    // form: [-]D[.DDD]e(+|-)XX.
    char buf[64];
    // With no precision given, to_chars emits the shortest digits that round-trip. For example,
    // 1234.5 gives 1.2345e+03, from which digits become 12345 and exponent becomes 3.
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    const bool negative = sci.front() == '-';
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0)))
        if (ch != '.') digits += ch;
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

    std::string out = negative ? "-" : "";
    // Exponents below -4 or from 16 upward stay scientific, with at least two exponent digits:
    // 1e16 gives 1e+16 and 1e-5 gives 1e-05.
    const bool scientific = d != 0.0 && (exponent < -4 || exponent >= 16);
    if (scientific) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int mag = std::abs(exponent);
        if (mag < 10) out += '0';
        out += std::to_string(mag);
    } else if (exponent >= 0) {
        // The first exponent+1 digits form the integer part, padded with zeros when there are too
        // few. So 1234.5 gives 1234.5 and 100.0 (digits 1, exponent 2) gives 100.0.
        const auto int_len = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, int_len);
            out += '.';
            out += digits.substr(int_len);
        }
    } else {
        // A negative exponent puts -exponent-1 zeros after the point, so 0.00123 (exponent -3,
        // digits 123) gives 0.00123.
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size()));
}

QString repr(const Value& v) { return std::visit(ReprVisitor{}, v.storage()); }

QString plain(const Value& v) {
    if (const auto* s = std::get_if<QString>(&v.storage())) return *s;
    if (const auto* f = std::get_if<Failure>(&v.storage())) return f->message();
    return repr(v);
}

}  // namespace sonvara
