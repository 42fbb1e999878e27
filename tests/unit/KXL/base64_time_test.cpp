// KXL::Base64 and the agent's time text.
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "KXLCore/KXLBase64.h"
#include "KXLCore/KXLTime.h"

// Pins the Base64 codec and the conversion between time_t and ISO time text with fixed tables that
// are checked in both directions. Both parsers report refused input with -1, and the tests preload
// the output variables with marker values to show whether a call wrote to them. Each test stands
// alone; the last one changes the process's TZ variable and has to put it back for the tests that
// run after it.
TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) {
        EXPECT_EQ(KXL::Base64::encode(std::string(c.plain)), c.encoded);
        // The old content shows that decode replaces the string instead of appending, which
        // matters most for the empty vector.
        std::string out = "junk";
        EXPECT_EQ(KXL::Base64::decode(std::string(c.encoded), &out), 0) << c.encoded;
        EXPECT_EQ(out, c.plain);
    }
}

TEST(Base64, BinaryAndLongData) {
    std::string bytes;
    // 7 and 256 share no factor, so any 256 steps in a row yield all byte values, zero included.
    // 100000 leaves a remainder of 1 when divided by 3, so the text also ends in a padded group.
    for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7 % 256);
    std::string text = KXL::Base64::encode(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    std::string back;
    ASSERT_EQ(KXL::Base64::decode(text.data(), static_cast<int>(text.size()), &back), 0);
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(KXL::Base64::encode(static_cast<const char*>(nullptr), 0), "");
}

TEST(Base64, InvalidTextIsRefused) {
    // Covers a wrong length, padding inside a group ("Zm=v"), too much padding, foreign
    // characters, and padding before the last group ("Zg==Zg==").
    const char* invalid[] = {"Zg=",      "Zg",   "Z===", "Zm9v\n", " Zm9v",
                             "Zm9v====", "Zm=v", "Zm9*", "====",   "Zg==Zg=="};
    for (const char* text : invalid) {
        std::string out = "unchanged";
        EXPECT_EQ(KXL::Base64::decode(std::string(text), &out), -1) << text;
        EXPECT_EQ(out, "unchanged") << text;
    }
    std::string out;
    // The length decides what a null buffer means: with 4 it is an error, with 0 a valid empty
    // text that still clears the output.
    EXPECT_EQ(KXL::Base64::decode(nullptr, 4, &out), -1);
    out = "junk";
    EXPECT_EQ(KXL::Base64::decode(nullptr, 0, &out), 0) << "an empty text without a buffer";
    EXPECT_EQ(out, "");
    EXPECT_EQ(KXL::Base64::decode("Zm9v", -1, &out), -1);
    EXPECT_EQ(KXL::Base64::decode("Zm9v", 4, nullptr), -1);
}

// Every byte value in each of a group's four places: taken exactly for the
// alphabet, and decoded to the value the place gives it.
TEST(Base64, EachByteValueInEachPlace) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int place = 0; place < 4; ++place) {
        for (int c = 0; c < 256; ++c) {
            // Only the last place is skipped. In the other places '=' must be refused, as in
            // "AAAAAA=A".
            if (c == '=' && place == 3)
                continue;                   // padding (the vectors above)
            std::string text = "AAAAAAAA";  // two groups: zero bits
            text[4 + place] = static_cast<char>(c);
            std::string out;
            // A zero byte is searched for like any other and not found, as find does not count the
            // string's terminator.
            const std::size_t value = alphabet.find(static_cast<char>(c));
            if (value == std::string::npos) {
                EXPECT_EQ(KXL::Base64::decode(text, &out), -1) << "byte " << c << " at " << place;
                continue;
            }
            ASSERT_EQ(KXL::Base64::decode(text, &out), 0) << "byte " << c << " at " << place;
            // Each place carries six bits, the first the highest. 'B' has the value 1: in place 0
            // it gives 1 << 18, the bytes 4, 0, 0; in place 2 it gives 1 << 6, the bytes 0, 0, 64.
            const unsigned bits = static_cast<unsigned>(value) << (6 * (3 - place));
            const std::string expected = {0,
                                          0,
                                          0,
                                          static_cast<char>(bits >> 16),
                                          static_cast<char>(bits >> 8),
                                          static_cast<char>(bits)};
            EXPECT_EQ(out, expected) << "byte " << c << " at " << place;
        }
    }
}

// The zone is in minutes east of UTC: 08:15 UTC reads 09:15 with 60 and 02:45 with -330.
TEST(Time, Forms) {
    struct Case {
        time_t t;
        int zone;
        const char* text;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {1797236100, 60, "2026-12-14T09:15:00+01:00"},
        {1797236100, -330, "2026-12-14T02:45:00-05:30"},
        {951782400, 0, "2000-02-29T00:00:00+00:00"},
        {-86400, 0, "1969-12-31T00:00:00+00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KXL::time2strZone(c.t, c.zone), c.text);
        // No case has this zone, so even a result of 0 proves that str2time wrote it.
        int zone = 9999;
        EXPECT_EQ(KXL::str2time(c.text, zone), c.t) << c.text;
        EXPECT_EQ(zone, c.zone) << c.text;
    }
    EXPECT_EQ(KXL::time2str(1797236100), "2026-12-14T08:15:00Z");
    EXPECT_EQ(KXL::str2time("2026-12-14T08:15:00Z"), 1797236100);
    // An offset of 18 hours and one minute cannot be written and gives an empty text.
    EXPECT_EQ(KXL::time2strZone(0, 18 * 60 + 1), "");
}

TEST(Time, AcceptedVariants) {
    // The fraction .999 is dropped, not rounded up to the next second.
    const char* same[] = {"2026-12-14T08:15:00Z",     "2026-12-14t08:15:00z",
                          "2026-12-14 08:15:00Z",     "2026-12-14T08:15:00.999Z",
                          "2026-12-14T09:15:00+0100", "2026-12-14T08:15:00-00:00"};
    for (const char* text : same) EXPECT_EQ(KXL::str2time(text), 1797236100) << text;
}

TEST(Time, UnreadableTexts) {
    const char* invalid[] = {"",
                             "2026-12-14",
                             "2026-12-14T08:15:00",
                             "2026-12-14T08:15Z",
                             "2026-13-01T00:00:00Z",
                             "2026-02-29T00:00:00Z",
                             "2026-12-14T24:00:00Z",
                             "2026-12-14T08:15:00Z trailing",
                             "2026-12-14T08:15:00+19:00",
                             "26-12-14T08:15:00Z",
                             "yesterday"};
    for (const char* text : invalid) {
        // The zone may be written only on success.
        int zone = 42;
        EXPECT_EQ(KXL::str2time(text, zone), -1) << text;
        EXPECT_EQ(zone, 42) << text;
    }
    EXPECT_EQ(KXL::str2time(static_cast<const char*>(nullptr)), -1);
}

TEST(Time, IndependentOfTimeZone) {
    const char* saved = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string old = saved ? saved : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    EXPECT_EQ(KXL::time2str(1797236100), "2026-12-14T08:15:00Z");
    EXPECT_EQ(KXL::str2time("2026-12-14T08:15:00Z"), 1797236100);
    // An unset TZ and an empty one are different settings, so the variable is removed again if it
    // was not there before.
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
