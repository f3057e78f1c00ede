/*
 * Table-driven tests of the device name helpers. In the canonical form, names are lower-cased,
 * runs from a fixed white-space set collapse to one blank, and a " (VB-Audio Virtual Cable)"
 * suffix is dropped. The normalized form also drops bracketed parts. Further tests cover prefixes
 * counted in code points, the "input::" and "loop::" keys, display names, priorities, the exact
 * white-space set and the matching of source names to endpoint names. Every test compares a
 * helper's result with fixed expected values.
 */
#include "device_names.h"

#include "qstring_literals.h"

#include <gtest/gtest.h>

#include <QString>

namespace sonvara {
namespace {

using namespace sonvara::testing;

// `canonical` and `normalized` are the expected results of canonical_device_name and
// normalize_device_name for `name`. `label` only names the case.
struct FormsCase {
    const char* label;
    QString name;
    QString canonical;
    QString normalized;

    friend void PrintTo(const FormsCase& c, std::ostream* os) { *os << c.label; }
};

class DeviceNameForms : public ::testing::TestWithParam<FormsCase> {};

// Both forms are checked on the same input, so each row shows what normalizing adds on top of
// canonicalizing.
TEST_P(DeviceNameForms, CanonicalAndNormalized) {
    const FormsCase& c = GetParam();
    // Case rows follow full Unicode lower-casing. U+0130 becomes "i" plus a combining dot, and
    // capital sigma at the end of a word becomes final sigma. In "ΣΑΣ" only the last sigma is
    // final. Astral characters pass through unchanged.
    EXPECT_EQ(canonical_device_name(c.name), c.canonical);
    EXPECT_EQ(normalize_device_name(c.name), c.normalized);
}

// The suffix goes only when white space comes before it. The match ignores case, and a tab counts
// as the blank. The suffix is removed in one pass, so "x (vb-a (vb-audio virtual cable)udio
// virtual cable)" keeps the suffix its own removal forms. Normalizing removes from an opening
// bracket of any kind to the first closing bracket of any kind. So "(a (b) c)" leaves "c)" and
// "{one]" goes. A removal never crosses a line feed, so in "(a\n(b)" only "(b)" goes. Unclosed and
// stray brackets stay.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceNameForms,
    ::testing::Values(
        FormsCase{"driver_suffix", u"CABLE Output (VB-Audio Virtual Cable)"_q, u"cable output"_q,
                  u"cable output"_q},
        FormsCase{"suffix_other_case", u"Eingang (VB-AUDIO VIRTUAL CABLE)"_q, u"eingang"_q, u"eingang"_q},
        FormsCase{"suffix_without_blank", u"Eingang(VB-Audio Virtual Cable)"_q,
                  u"eingang(vb-audio virtual cable)"_q, u"eingang"_q},
        FormsCase{"suffix_after_tab", u"Eingang\t(VB-Audio Virtual Cable)"_q,
                  u"eingang (vb-audio virtual cable)"_q, u"eingang"_q},
        FormsCase{"suffix_twice", u"A (VB-Audio Virtual Cable) (VB-Audio Virtual Cable)"_q, u"a"_q,
                  u"a"_q},
        // Removal is one pass: a suffix formed by the removal itself stays.
        FormsCase{"suffix_not_rescanned", u"x (vb-a (vb-audio virtual cable)udio virtual cable)"_q,
                  u"x (vb-audio virtual cable)"_q, u"x"_q},
        FormsCase{"blanks_tabs_brackets", u"  Mikrofon  (USB Audio Device)\t[2] "_q,
                  u"mikrofon (usb audio device) [2]"_q, u"mikrofon"_q},
        FormsCase{"brackets_do_not_nest", u"Lautsprecher (Speaker (Headset)) [x]"_q,
                  u"lautsprecher (speaker (headset)) [x]"_q, u"lautsprecher )"_q},
        FormsCase{"inner_part_first", u"(a (b) c)"_q, u"(a (b) c)"_q, u"c)"_q},
        FormsCase{"mixed_bracket_kinds", u"Mic {one] two"_q, u"mic {one] two"_q, u"mic two"_q},
        FormsCase{"unclosed_bracket", u"Line In (x"_q, u"line in (x"_q, u"line in (x"_q},
        FormsCase{"stray_closing_bracket", u"Line) In"_q, u"line) in"_q, u"line) in"_q},
        FormsCase{"line_feed_inside_bracket", u"Mic (a\nb) X"_q, u"mic (a b) x"_q, u"mic (a b) x"_q},
        FormsCase{"bracket_after_line_feed", u"Mic (a\n(b) X"_q, u"mic (a (b) x"_q, u"mic (a x"_q},
        FormsCase{"no_break_space", u"Mic\u00A0Array (x)"_q, u"mic array (x)"_q, u"mic array"_q},
        FormsCase{"line_separator", u"Mic\u2028Array"_q, u"mic array"_q, u"mic array"_q},
        FormsCase{"ideographic_space", u"\u3000Mic\u3000\u3000Array\u3000"_q, u"mic array"_q,
                  u"mic array"_q},
        FormsCase{"zero_width_space_is_not_space", u"Mic\u200BArray"_q, u"mic\u200Barray"_q,
                  u"mic\u200Barray"_q},
        FormsCase{"dotted_capital_i", u"\u0130STANBUL Mic"_q, u"i\u0307stanbul mic"_q,
                  u"i\u0307stanbul mic"_q},
        FormsCase{"final_sigma", u"\u039C\u0399\u039A\u03A1\u039F\u03A6\u03A9\u039D\u039F\u03A3 2"_q,
                  u"\u03BC\u03B9\u03BA\u03C1\u03BF\u03C6\u03C9\u03BD\u03BF\u03C2 2"_q,
                  u"\u03BC\u03B9\u03BA\u03C1\u03BF\u03C6\u03C9\u03BD\u03BF\u03C2 2"_q},
        FormsCase{"sigma_inside_word", u"\u03A3\u0391\u03A3"_q, u"\u03C3\u03B1\u03C2"_q,
                  u"\u03C3\u03B1\u03C2"_q},
        FormsCase{"astral_characters", u"\U0001D400 Mic \U0001F3A4"_q, u"\U0001D400 mic \U0001F3A4"_q,
                  u"\U0001D400 mic \U0001F3A4"_q},
        FormsCase{"empty", u""_q, u""_q, u""_q},
        FormsCase{"only_white_space", u" \t\u00A0"_q, u""_q, u""_q}),
    [](const auto& info) { return std::string(info.param.label); });

// A null QString gives the same results as an empty one. The key is just its prefix, and a loop
// display name is just " [Loop]".
TEST(DeviceNames, AbsentNameBehavesLikeEmpty) {
    EXPECT_EQ(canonical_device_name(QString()), QString());
    EXPECT_EQ(normalize_device_name(QString()), QString());
    EXPECT_EQ(device_prefix(QString()), QString());
    EXPECT_EQ(device_key(QString(), false), u"input::"_q);
    EXPECT_EQ(device_key(QString(), true), u"loop::"_q);
    EXPECT_EQ(build_display_name(QString(), false), QString());
    EXPECT_EQ(build_display_name(QString(), true), u" [Loop]"_q);
    EXPECT_EQ(device_priority(QString(), QStringLiteral("output")), 0);
}

// The default length is 15 code points of the canonical form. "mikrofon" is 8, the blank makes 9,
// "(usb" makes 13, the blank makes 14 and "a" makes 15.
TEST(DeviceNames, PrefixCountsCodePoints) {
    const QString name = u"  Mikrofon  (USB Audio Device)\t[2] "_q;
    EXPECT_EQ(device_prefix(name), u"mikrofon (usb a"_q);
    EXPECT_EQ(device_prefix(QStringLiteral("Mic")), u"mic"_q);
    EXPECT_EQ(device_prefix(QStringLiteral("Mic"), 0), QString());
    // U+0130 becomes two code points; the prefix counts both.
    EXPECT_EQ(device_prefix(u"\u0130STANBUL Mikrofon XY"_q), u"i\u0307stanbul mikro"_q);
    EXPECT_EQ(device_prefix(u"\u0130X"_q, 2), u"i\u0307"_q);
    // A character outside the BMP counts once, and is never split.
    EXPECT_EQ(device_prefix(u"\U0001F3A4\U0001F3A4\U0001F3A4"_q, 2), u"\U0001F3A4\U0001F3A4"_q);
    EXPECT_EQ(device_prefix(u"ab\U0001F3A4cd"_q, 3), u"ab\U0001F3A4"_q);
}

// The key is the prefix plus the canonical form, not the normalized form, so bracketed parts stay
// in it.
TEST(DeviceNames, Keys) {
    EXPECT_EQ(device_key(u"  Mikrofon  (USB Audio Device)\t[2] "_q, false),
              u"input::mikrofon (usb audio device) [2]"_q);
    EXPECT_EQ(device_key(u"CABLE Output (VB-Audio Virtual Cable)"_q, true), u"loop::cable output"_q);
}

// Only the suffix in its exact case and with a blank before it is removed. The name is not
// otherwise trimmed or collapsed, and a loop device gets " [Loop]" appended.
TEST(DeviceNames, DisplayNameRemovesOnlyTheExactSuffix) {
    struct Case {
        QString name;
        bool loop;
        QString expected;
    };
    const Case cases[] = {
        {u"CABLE Output (VB-Audio Virtual Cable)"_q, false, u"CABLE Output"_q},
        {u"CABLE Output (VB-Audio Virtual Cable)"_q, true, u"CABLE Output [Loop]"_q},
        {u"Eingang (VB-AUDIO VIRTUAL CABLE)"_q, false, u"Eingang (VB-AUDIO VIRTUAL CABLE)"_q},
        {u"Eingang(VB-Audio Virtual Cable)"_q, false, u"Eingang(VB-Audio Virtual Cable)"_q},
        {u"  Two  Blanks  "_q, false, u"  Two  Blanks  "_q},
        {u""_q, true, u" [Loop]"_q},
    };
    for (const Case& c : cases)
        EXPECT_EQ(build_display_name(c.name, c.loop), c.expected) << c.name.toStdString();
}

// The rules give 10, 8, 5 or 0. The "(USB)" rule applies only for the type "output". The type is
// compared case-sensitively, and the all-lower-case name matches no rule, so name matching is
// case-sensitive too.
TEST(DeviceNames, PriorityRulesInOrder) {
    struct Case {
        QString name;
        const char* type;
        int expected;
    };
    const Case cases[] = {
        {u"Lautsprecher (Edifier)"_q, "output", 10},
        {u"QuadCast G2000"_q, "input", 10},
        {u"Lautsprecher QuadCast"_q, "output", 8},
        {u"HyperX QuadCast"_q, "extra", 8},
        {u"Lautsprecher (USB)"_q, "output", 5},
        {u"Lautsprecher (USB)"_q, "input", 0},
        {u"Lautsprecher (USB)"_q, "extra", 0},
        {u"Lautsprecher (USB)"_q, "Output", 0},
        {u"lautsprecher edifier g2000 quadcast"_q, "output", 0},
        {u""_q, "output", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(device_priority(c.name, QString::fromLatin1(c.type)), c.expected)
            << c.name.toStdString() << " / " << c.type;
}

// The listed code points must all count as white space. The rejected ones include the neighbours
// just outside each listed range (0x08, 0x0e, 0x1b, 0x21, 0x84, 0x86, 0x200b, 0x3001) and some
// format characters.
TEST(DeviceNames, WhiteSpaceSetIsExact) {
    const char32_t spaces[] = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x1c,   0x1d,   0x1e,
                               0x1f,   0x20,   0x85,   0xa0,   0x1680, 0x2000, 0x2005, 0x200a,
                               0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
    for (char32_t c : spaces) EXPECT_TRUE(is_device_name_space(c)) << std::hex << uint32_t(c);
    const char32_t not_spaces[] = {0x08, 0x0e, 0x1b, 0x21, 0x84, 0x86, 0x180e, 0x200b, 0x200c,
                                   0x2060, 0xfeff, 0x3001};
    for (char32_t c : not_spaces) EXPECT_FALSE(is_device_name_space(c)) << std::hex << uint32_t(c);
}

// A source's name against an endpoint's lower-cased friendly name: the
// loopback marks go from the source, equal texts are exact, texts that hold
// one another outside their brackets are a containment match.
TEST(DeviceNames, EndpointMatch) {
    // Loopback marks, bare or in brackets, are dropped in any case mix. Texts are compared after
    // canonicalizing, so the trailing no-break space and final sigma line up with "σοφιας".
    // "Mikrofon (2- USB)" still contains "mikrofon" outside its brackets. Two empty texts are
    // exact, while an empty source against a non-empty name matches nothing.
    struct Case {
        QString source;
        QString friendly_lower;
        EndpointMatch expected;
    };
    using enum EndpointMatch;
    const Case cases[] = {
        {u"Büro [LoopBack]"_q, u"büro"_q, Exact},
        {u"Büro (loopback)"_q, u"büro"_q, Exact},
        {u" ΣΟΦΙΑΣ loopback\u00a0"_q, u"σοφιας"_q, Exact},  // final sigma, no-break space
        {u"Büro [Loopback]"_q, u"lautsprecher büro"_q, Contains},
        {u"Lautsprecher Büro"_q, u"büro"_q, Contains},
        {u"Mikrofon (2- USB)"_q, u"mikrofon (usb)"_q, Contains},
        {u"Mic (1)"_q, u"(mic 1)"_q, None},  // nothing left outside the brackets
        {u"Büro"_q, u"küche"_q, None},
        {u""_q, u""_q, Exact},
        {u""_q, u"büro"_q, None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(match_endpoint_name(c.friendly_lower, endpoint_search_text(c.source)), c.expected)
            << c.source.toStdString() << " / " << c.friendly_lower.toStdString();
}

}  // namespace
}  // namespace sonvara
