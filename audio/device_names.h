#pragma once

// Comparison forms, identity keys, display texts and preference scores of
// device names. The same capture source reaches us under several names (once
// per PortAudio host API, with driver suffixes or bracketed details, and as a
// Windows friendly name); these pure functions make them comparable.
//
// Everything counts Unicode code points and lower-cases with the Unicode
// default full mapping (ICU), never with Qt's or the locale's rules. A null
// QString stands for an absent name and behaves like the empty text.

#include <QString>

namespace sonvara {

// Lower-cased, every " (vb-audio virtual cable)" removed, white space
// collapsed to single blanks and trimmed.
[[nodiscard]] QString canonical_device_name(const QString& name);

// The canonical form with every bracketed part removed as well.
[[nodiscard]] QString normalize_device_name(const QString& name);

// The text with every part from an opening bracket ("(", "[" or "{") to the
// nearest closing bracket of any kind on the same line removed, and nothing
// else changed. Brackets do not nest: "(a (b) c)" loses "(a (b)" and keeps
// " c)".
[[nodiscard]] QString remove_bracketed_parts(const QString& s);

// The first `length` code points of the canonical form.
[[nodiscard]] QString device_prefix(const QString& name, int length = 15);

// "loop::" or "input::" followed by the canonical form.
[[nodiscard]] QString device_key(const QString& name, bool is_loopback);

// The device-box text: the display-form driver suffix removed, " [Loop]"
// appended for a loopback source.
[[nodiscard]] QString build_display_name(const QString& name, bool is_loopback);

// Preference for the default pick: 10, 8, 5 or 0; higher wins.
[[nodiscard]] int device_priority(const QString& name, const QString& channel_type);

// True for exactly the characters that device names treat as white space.
[[nodiscard]] bool is_device_name_space(char32_t c);

// Unicode default lower-casing (full mappings, final sigma).
[[nodiscard]] QString unicode_lower(const QString& s);

// What a capture source's exact name is compared with when its endpoint is
// looked up: lower-cased, every "[loopback]", "(loopback)" and "loopback"
// removed, leading and trailing white space stripped.
[[nodiscard]] QString endpoint_search_text(const QString& exact_name);

// How an endpoint's lower-cased friendly name fits a search text. An exact
// match beats a containment match wherever in the search each turns up.
enum class EndpointMatch { None, Contains, Exact };

// Exact: the texts are equal. Contains: with their bracketed parts removed
// and stripped, both are non-empty and one holds the other.
[[nodiscard]] EndpointMatch match_endpoint_name(const QString& friendly_lower,
                                                const QString& search);

}  // namespace sonvara
