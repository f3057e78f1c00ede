#pragma once

// Walking a QString by Unicode code points rather than UTF-16 units. An
// unpaired surrogate counts as one code point of its own.

#include <QString>
#include <QStringView>

namespace sonvara {

template <class F>
void for_each_code_point(QStringView s, F&& f) {
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = s[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(s[i + 1].unicode())) {
            f(static_cast<char32_t>(QChar::surrogateToUcs4(u, s[i + 1].unicode())));
            ++i;
        } else {
            f(static_cast<char32_t>(u));
        }
    }
}

inline void append_code_point(QString& out, char32_t c) {
    if (c >= 0x10000) {
        out.append(QChar(QChar::highSurrogate(c)));
        out.append(QChar(QChar::lowSurrogate(c)));
    } else {
        out.append(QChar(static_cast<char16_t>(c)));
    }
}

}  // namespace sonvara
