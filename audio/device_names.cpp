/*
 * Pure text transforms that bring the many spellings of one capture device to comparable forms.
 * Names are lowered with ICU's root-locale mapping and lose the lower-cased driver suffix, then
 * are either kept whole (canonical form, behind keys and prefixes) or also cleared of bracketed
 * parts (normalised form). Other helpers build the device-box text, score names and turn an exact
 * name into a search text for endpoint friendly names.
 */
#include "device_names.h"

#include "code_points.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace sonvara {

namespace {

const QString kDriverSuffixLower = QStringLiteral(" (vb-audio virtual cable)");
const QString kDriverSuffixDisplay = QStringLiteral(" (VB-Audio Virtual Cable)");
const QString kLoopSuffix = QStringLiteral(" [Loop]");

bool is_open_bracket(QChar c) {
    return c == QLatin1Char('(') || c == QLatin1Char('[') || c == QLatin1Char('{');
}
bool is_close_bracket(QChar c) {
    return c == QLatin1Char(')') || c == QLatin1Char(']') || c == QLatin1Char('}');
}

// Steps shared by both comparison forms: lower-case, drop the driver suffix.
QString lowered_without_suffix(const QString& name) {
    QString s = unicode_lower(name);
    s.remove(kDriverSuffixLower, Qt::CaseSensitive);
    return s;
}

QString collapse_and_trim(const QString& s) {
    QString out;
    out.reserve(s.size());
    bool pending_space = false;
    for_each_code_point(s, [&](char32_t c) {
        if (is_device_name_space(c)) {
            // A white-space run only marks a pending blank, emitted just before the next visible
            // code point and never while out is empty, so "  Line \t In " gives "Line In".
            pending_space = !out.isEmpty();
            return;
        }
        if (pending_space) out += QLatin1Char(' ');
        pending_space = false;
        append_code_point(out, c);
    });
    return out;
}

// Leading and trailing white space gone, nothing else changed.
QString strip_space(const QString& s) {
    qsizetype first = 0;
    qsizetype last = s.size();
    while (first < last && is_device_name_space(s[first].unicode())) ++first;
    while (last > first && is_device_name_space(s[last - 1].unicode())) --last;
    return s.mid(first, last - first);
}

}  // namespace

QString remove_bracketed_parts(const QString& s) {
    QString out;
    out.reserve(s.size());
    const qsizetype n = s.size();
    qsizetype i = 0;
    while (i < n) {
        if (is_open_bracket(s[i])) {
            qsizetype j = i + 1;
            while (j < n && s[j] != QLatin1Char('\n') && !is_close_bracket(s[j])) ++j;
            // An opening bracket with no closing one before the line or text ends is kept, and the
            // scan resumes after it: "(x\n[y]" becomes "(x\n".
            if (j < n && is_close_bracket(s[j])) {
                i = j + 1;
                continue;
            }
        }
        out += s[i];
        ++i;
    }
    return out;
}

bool is_device_name_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

QString unicode_lower(const QString& s) {
    if (s.isEmpty()) return {};
    // The root locale keeps the result independent of the user's locale; the copy back uses ICU's
    // own length, since full mappings can change the unit count.
    icu::UnicodeString u(reinterpret_cast<const UChar*>(s.utf16()), static_cast<int32_t>(s.size()));
    u.toLower(icu::Locale::getRoot());
    return QString(reinterpret_cast<const QChar*>(u.getBuffer()), u.length());
}

QString canonical_device_name(const QString& name) {
    if (name.isEmpty()) return {};
    return collapse_and_trim(lowered_without_suffix(name));
}

QString normalize_device_name(const QString& name) {
    if (name.isEmpty()) return {};
    return collapse_and_trim(remove_bracketed_parts(lowered_without_suffix(name)));
}

QString device_prefix(const QString& name, int length) {
    const QString canon = canonical_device_name(name);
    QString out;
    int taken = 0;
    // Every code point is counted but only the first length are kept: "studio microphone left"
    // with 15 gives "studio micropho"; zero or less gives empty.
    for_each_code_point(canon, [&](char32_t c) {
        if (taken < length) append_code_point(out, c);
        ++taken;
    });
    return out;
}

QString device_key(const QString& name, bool is_loopback) {
    return (is_loopback ? QStringLiteral("loop::") : QStringLiteral("input::")) +
           canonical_device_name(name);
}

QString build_display_name(const QString& name, bool is_loopback) {
    QString s = name;
    s.remove(kDriverSuffixDisplay, Qt::CaseSensitive);
    if (is_loopback) s += kLoopSuffix;
    return s;
}

int device_priority(const QString& name, const QString& channel_type) {
    // The first matching test wins, so a name holding fragments of both the 10 and the 8 test
    // scores 10; the 5 also needs the output channel type.
    if (name.contains(QLatin1String("Edifier")) || name.contains(QLatin1String("G2000"))) return 10;
    if (name.contains(QLatin1String("QuadCast"))) return 8;
    if (name.contains(QLatin1String("Lautsprecher")) && channel_type == QLatin1String("output"))
        return 5;
    return 0;
}

QString endpoint_search_text(const QString& exact_name) {
    QString s = unicode_lower(exact_name);
    // Bracketed forms go before the bare word, else empty brackets would remain: "Speakers
    // [Loopback]" gives "speakers".
    s.remove(QStringLiteral("[loopback]"));
    s.remove(QStringLiteral("(loopback)"));
    s.remove(QStringLiteral("loopback"));
    return strip_space(s);
}

EndpointMatch match_endpoint_name(const QString& friendly_lower, const QString& search) {
    if (friendly_lower == search) return EndpointMatch::Exact;
    const QString a = strip_space(remove_bracketed_parts(friendly_lower));
    const QString b = strip_space(remove_bracketed_parts(search));
    // The emptiness guard is needed since an empty text is contained in any text; "speakers (usb)"
    // against "speakers" reduces to "speakers" on both sides, so Contains.
    if (!a.isEmpty() && !b.isEmpty() && (a.contains(b) || b.contains(a)))
        return EndpointMatch::Contains;
    return EndpointMatch::None;
}

}  // namespace sonvara
