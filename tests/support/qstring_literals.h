#pragma once

// QString helpers for tests: a UTF-16 literal suffix and readable gtest output.

#include <QString>
#include <QStringList>

#include <cstddef>
#include <ostream>

namespace sonvara::testing {

// u"Grüße"_q: a QString from a UTF-16 literal, taken unit for unit (a
// leading U+FEFF stays a character, not a byte-order mark).
inline QString operator""_q(const char16_t* s, std::size_t n) {
    return QString(reinterpret_cast<const QChar*>(s), static_cast<qsizetype>(n));
}

}  // namespace sonvara::testing

// gtest finds these by argument-dependent lookup in Qt's (global) namespace.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << '[';
    for (qsizetype i = 0; i < l.size(); ++i) {
        if (i) *os << ", ";
        PrintTo(l[i], os);
    }
    *os << ']';
}
