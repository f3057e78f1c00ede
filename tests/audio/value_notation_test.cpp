#include "device_meta.h"
#include "value_notation.h"

#include "qstring_literals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonvara {
namespace {

using namespace sonvara::testing;

TEST(ValueNotation, Reals) {
    struct Case {
        double value;
        const char* expected;
    };
    // The table fixes where fixed notation gives way to an exponent. 0.0001 stays fixed but 1e-05
    // does not, and 9999999999999998.0 stays fixed while 1e16 becomes 1e+16. Whole numbers in
    // fixed form keep ".0", and each exponent here carries a sign and at least two digits.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {48000.0, "48000.0"},
        {0.85, "0.85"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-05, "1e-05"},
        {-2.5e-07, "-2.5e-07"},
        {1.5e+16, "1.5e+16"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e22, "1e+22"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-1.0, "-1.0"},
        {123.456, "123.456"},
        {1.0 / 3.0, "0.3333333333333333"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    // Both functions must give the same text for every listed real, including inf, -inf and nan.
    for (const Case& c : cases) {
        EXPECT_EQ(repr(c.value), QString::fromLatin1(c.expected)) << c.expected;
        EXPECT_EQ(plain(c.value), QString::fromLatin1(c.expected)) << c.expected;
    }
}

TEST(ValueNotation, RealsReadBack) {
    for (double d : {0.1, 2.0 / 3.0, 1e-300, 6.02214076e23, 48000.5, 0.000123456789}) {
        const QString s = repr(d);
        EXPECT_EQ(s.toDouble(), d) << s.toStdString();
    }
}

TEST(ValueNotation, Texts) {
    struct Case {
        QString value;
        QString expected;
    };
    const Case cases[] = {
        {u"Mikrofon"_q, u"'Mikrofon'"_q},
        {u""_q, u"''"_q},
        {u"Gerät nicht gefunden: 'Mikrofon'"_q, u"\"Gerät nicht gefunden: 'Mikrofon'\""_q},
        {u"say \"hi\""_q, u"'say \"hi\"'"_q},
        {u"it's \"both\""_q, u"'it\\'s \"both\"'"_q},
        {u"C:\\Pfad\\x"_q, u"'C:\\\\Pfad\\\\x'"_q},
        {u"a\tb\nc\rd"_q, u"'a\\tb\\nc\\rd'"_q},
        {u"\x01\x1f\x7f"_q, u"'\\x01\\x1f\\x7f'"_q},
        {u"\u00A0"_q, u"'\\xa0'"_q},
        {u"\u00AD"_q, u"'\\xad'"_q},
        {u"\u2028"_q, u"'\\u2028'"_q},
        {u"\u200B"_q, u"'\\u200b'"_q},
        {u"\uFEFF"_q, u"'\\ufeff'"_q},
        {u"\U000F0000"_q, u"'\\U000f0000'"_q},
        {u"\U0010FFFF"_q, u"'\\U0010ffff'"_q},
        {u"\u0378"_q, u"'\\u0378'"_q},
        {u"\u21BB \u00D7"_q, u"'\u21BB \u00D7'"_q},
        {u"Gerät äöü ß"_q, u"'Gerät äöü ß'"_q},
        {u"\U0001F3A4 Mic"_q, u"'\U0001F3A4 Mic'"_q},
        {u" "_q, u"' '"_q},
    };
    for (const Case& c : cases) EXPECT_EQ(repr(c.value), c.expected) << c.expected.toStdString();
}

TEST(ValueNotation, UnpairedSurrogateIsEscaped) {
    QString s = QStringLiteral("a");
    s.append(QChar(char16_t(0xD800)));
    s.append(QLatin1Char('b'));
    EXPECT_EQ(repr(s), u"'a\\ud800b'"_q);
}

TEST(ValueNotation, ScalarsAndPlainForm) {
    EXPECT_EQ(repr(42), u"42"_q);
    EXPECT_EQ(repr(-7), u"-7"_q);
    // 1 << 40 is 1099511627776, so 64-bit integers must print in full.
    EXPECT_EQ(repr(static_cast<long long>(1) << 40), u"1099511627776"_q);
    EXPECT_EQ(repr(true), u"True"_q);
    EXPECT_EQ(repr(false), u"False"_q);
    // An empty Value and an empty optional both print as None, while a filled optional prints the
    // value it holds.
    EXPECT_EQ(repr(Value()), u"None"_q);
    EXPECT_EQ(repr(std::optional<int>()), u"None"_q);
    EXPECT_EQ(repr(std::optional<int>(3)), u"3"_q);
    EXPECT_EQ(plain(u"it's"_q), u"it's"_q);
    EXPECT_EQ(plain(-12), u"-12"_q);
    EXPECT_EQ(plain(true), u"True"_q);
    EXPECT_EQ(plain(Value()), u"None"_q);
}

TEST(ValueNotation, DeviceMetaRecord) {
    DeviceMeta m;
    m.pa_index = 3;
    m.device_name = u"Mikrofon (USB Audio Device)"_q;
    m.display_name = u"Mikrofon (USB Audio Device)"_q;
    m.is_loopback = false;
    m.device_key = u"input::mikrofon (usb audio device)"_q;
    m.max_input_channels = 2;
    m.default_sample_rate = 48000;
    m.priority = 0;
    EXPECT_EQ(repr(to_value(m)),
              u"{'pa_index': 3, 'device_name': 'Mikrofon (USB Audio Device)', 'display_name': "_q
              u"'Mikrofon (USB Audio Device)', 'is_loopback': False, 'device_key': "_q
              u"'input::mikrofon (usb audio device)', 'max_input_channels': 2, "_q
              u"'default_sample_rate': 48000, 'priority': 0}"_q);
    // Resetting pa_index turns that field into None inside the record. An absent DeviceMeta
    // renders as an empty record.
    m.pa_index.reset();
    EXPECT_TRUE(repr(to_value(m)).startsWith(u"{'pa_index': None, 'device_name': "_q));
    EXPECT_EQ(repr(to_value(std::optional<DeviceMeta>())), u"{}"_q);
}

TEST(ValueNotation, RecordsListsGroups) {
    const Value state = Value::Record{{u"key"_q, Value()},
                                      {u"name"_q, Value()},
                                      {u"text"_q, u""_q},
                                      {u"prefix"_q, u""_q},
                                      {u"row"_q, -1}};
    EXPECT_EQ(repr(state), u"{'key': None, 'name': None, 'text': '', 'prefix': '', 'row': -1}"_q);
    // plain of a record equals repr, so texts nested inside it stay quoted.
    EXPECT_EQ(plain(state), repr(state));
    EXPECT_EQ(repr(Value::Record{}), u"{}"_q);
    // A key containing a single quote switches to double quotes, just like a text value.
    EXPECT_EQ(repr(Value::Record{{u"it's"_q, 1}}), u"{\"it's\": 1}"_q);
    EXPECT_EQ(repr(Value::List{{1, u"a"_q, 0.5, Value()}}), u"[1, 'a', 0.5, None]"_q);
    EXPECT_EQ(repr(Value::List{}), u"[]"_q);
    EXPECT_EQ(repr(Value::List{{Value::List{{1}}, Value::Record{{u"k"_q, true}}}}),
              u"[[1], {'k': True}]"_q);
    // A one-element group takes a trailing comma, ('x',).
    EXPECT_EQ(repr(Value::Group{{u"x"_q}}), u"('x',)"_q);
    EXPECT_EQ(repr(Value::Group{{1, 2}}), u"(1, 2)"_q);
    EXPECT_EQ(repr(Value::Group{}), u"()"_q);
}

TEST(ValueNotation, Failures) {
    const Failure one =
        Failure::with_message(u"RuntimeError"_q, u"Gerät nicht gefunden: 'Mikrofon'"_q);
    EXPECT_EQ(repr(one), u"RuntimeError(\"Gerät nicht gefunden: 'Mikrofon'\")"_q);
    EXPECT_EQ(plain(one), u"Gerät nicht gefunden: 'Mikrofon'"_q);
    EXPECT_EQ(one.message(), u"Gerät nicht gefunden: 'Mikrofon'"_q);

    // A failure with two arguments shows them as a group in repr, and plain gives the bare group.
    // With no arguments plain is empty, and with one argument plain is just that argument.
    const Failure two(u"OSError"_q, {-2147023728, u"Element nicht gefunden."_q});
    EXPECT_EQ(repr(two), u"OSError(-2147023728, 'Element nicht gefunden.')"_q);
    EXPECT_EQ(plain(two), u"(-2147023728, 'Element nicht gefunden.')"_q);

    const Failure none(u"TimeoutError"_q, {});
    EXPECT_EQ(repr(none), u"TimeoutError()"_q);
    EXPECT_EQ(plain(none), u""_q);

    const Failure numeric(u"PortAudioError"_q, {-9996});
    EXPECT_EQ(repr(numeric), u"PortAudioError(-9996)"_q);
    EXPECT_EQ(plain(numeric), u"-9996"_q);

    // Inside a list, a failure keeps its repr form.
    EXPECT_EQ(repr(Value::List{{one}}), u"[RuntimeError(\"Gerät nicht gefunden: 'Mikrofon'\")]"_q);
}

}  // namespace
}  // namespace sonvara
