/*
 * Checks, from tables of inputs and wanted results, how a Content-Disposition header is read into
 * a file name and how a name is reduced to one that can be created in a folder. The two functions
 * are tested apart, so the header tests expect raw results such as "a/b" or an empty name, which
 * only the reduction tests would change or refuse. A last test builds short names and holds the
 * reduction against a small model of its rules. The tests share no state and can run in any order.
 */
#include "platform/download/content_disposition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace morvane::platform::download {
namespace {

using namespace std::string_literals;

// An empty name and no name are different results: `filename=""` has to give "", while "inline"
// has to give nullopt.
struct DispositionCase {
    std::string header;
    std::optional<std::string> file_name;  // nullopt: malformed, or no file name
};

// Each header of the table gives its file name, or none.
void expect_file_names(const std::vector<DispositionCase>& cases) {
    for (const auto& c : cases) {
        // All rows are checked on one source line, so the trace tells which header failed;
        // PrintToString writes bytes that do not print as escapes.
        SCOPED_TRACE(testing::PrintToString(c.header));
        EXPECT_EQ(disposition_file_name(c.header), c.file_name);
    }
}

// The rows show what is tolerated: blanks around the type, "=" and ";", one closing ";", and any
// letter case. Inside quotes a backslash gives the next character as it is, so a\"q\\b.jar on the
// wire becomes a"q\b.jar, and ";" or bytes above 127 are plain content.
TEST(DispositionFileName, ReadsTheTypeAndParameters) {
    const std::vector<DispositionCase> cases = {
        {"attachment; filename=\"mod-1.2.jar\"", "mod-1.2.jar"},
        {"attachment; filename=mod.jar", "mod.jar"},
        {"inline", std::nullopt},
        {"inline; filename=a.jar", "a.jar"},
        {"  INLINE  ", std::nullopt},
        {"  INLINE  ; filename=a.jar", "a.jar"},
        {"Text/HTML; Charset=UTF-8", std::nullopt},
        {"Text/HTML; Charset=UTF-8; FileName=a.jar", "a.jar"},
        {"attachment;filename=a.jar;", "a.jar"},
        {"attachment; filename = \"a b.jar\" ; size=12 ;  ", "a b.jar"},
        {"attachment; filename=\"a\\\"q\\\\b.jar\"", "a\"q\\b.jar"},
        {"attachment; filename=\"\"", ""},
        {"attachment; filename=\"caf\xC3\xA9;x=y.jar\"", "caf\xC3\xA9;x=y.jar"},
        {"attachment;\tfilename=\"t.jar\"", "t.jar"},
    };
    expect_file_names(cases);
}

// A gap and a bad section end differently. With sections 0 and 2 the join stops and gives "a", but
// with section 0 good and section 1 holding "%ZZ" the whole joined form is dropped, so the plain
// "p.jar" is taken, or nothing when there is none. An escape may decode to a separator: "a%2Fb"
// gives "a/b".
TEST(DispositionFileName, DecodesExtendedValuesAndContinuations) {
    const std::vector<DispositionCase> cases = {
        {"attachment; filename*=UTF-8''%E2%82%AC%20rates.jar", "\xE2\x82\xAC rates.jar"},
        {"attachment; filename*=us-ascii'en-us'a%2Fb", "a/b"},
        {"attachment; filename*=\"utf-8''q%41\"", "qA"},
        {"attachment; filename*0=\"a\"; filename*1=\"b.jar\"", "ab.jar"},
        {"attachment; filename*1=\"b.jar\"; filename*0=\"a\"", "ab.jar"},
        {"attachment; filename*0*=utf-8''%C3%A9; filename*1=\".jar\"", "\xC3\xA9.jar"},
        // RFC 2231's examples, with the file name for their parameters.
        {"message/external-body; access-type=URL; "
         "FileName*0=\"ftp://\"; FILENAME*1=\"cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar\"",
         "ftp://cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar"},
        {"application/x-stuff; filename*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A",
         "This is ***fun***"},
        {"application/x-stuff; filename*0*=us-ascii'en'This%20is%20even%20more%20; "
         "filename*1*=%2A%2A%2Afun%2A%2A%2A%20; filename*2=\"isn't it!\"",
         "This is even more ***fun*** isn't it!"},
        // Other parameters' forms are read but give no file name.
        {"attachment; name*=utf-8''x.jar; title*0=a; title*1=b", std::nullopt},
        // Joining stops at the first gap.
        {"attachment; filename*0=a; filename*2=c", "a"},
        // No section 0: nothing to join.
        {"attachment; filename*1=b", std::nullopt},
        // Leading zeros are not section numbers; such names are names of their own.
        {"attachment; filename*01=b", std::nullopt},
        {"attachment; filename=p.jar; filename*01=b", "p.jar"},
        {"attachment; filename*0=a; filename*01=b", "a"},
        // The extended value wins over the plain one, in either order.
        {"attachment; filename=\"plain.jar\"; filename*=UTF-8''ext.jar", "ext.jar"},
        {"attachment; filename*=UTF-8''ext.jar; filename=\"plain.jar\"", "ext.jar"},
        {"attachment; filename=plain.jar; filename*0=a; filename*1=b", "ab"},
        // Unknown charsets, a missing charset and bad escapes drop the extended value only.
        {"attachment; filename*=iso-8859-1''%E9.jar", std::nullopt},
        {"attachment; filename=\"fallback.jar\"; filename*=iso-8859-1''%E9.jar", "fallback.jar"},
        {"attachment; filename*=''x.jar", std::nullopt},
        {"attachment; filename*=utf-8'x.jar", std::nullopt},
        {"attachment; filename*=utf-8''bad%G1.jar", std::nullopt},
        {"attachment; filename*=utf-8''cut%4", std::nullopt},
        {"attachment; filename*=utf-8''cut%", std::nullopt},
        {"attachment; filename*0*=koi8-r''%C1; filename*1=b", std::nullopt},
        {"attachment; filename*0=a; filename*1*=%ZZ", std::nullopt},
        {"attachment; filename=p.jar; filename*0=a; filename*1*=%ZZ", "p.jar"},
    };
    expect_file_names(cases);
}

// A malformed header gives no file name, even one it writes.
TEST(DispositionFileName, RejectsMalformedHeaders) {
    // Many rows pair a usable file name with a fault elsewhere, such as `size` given twice after
    // "a.jar", so a reader that returned at the first file name would fail them. The last row
    // needs the `s` suffix: without it the string would end at the NUL byte and read as a plain
    // "attachment".
    const std::vector<std::string> cases = {
        "",
        "   ",
        "; filename=x",
        "attachment; filename=a.jar; =x",
        "attachment; filename=\"unterminated",
        "attachment; filename=\"ends in backslash\\",
        "attachment; filename=",
        "attachment; filename",
        "attachment; filename=a b.jar",
        "attachment; filename=x; FILENAME=y",
        "attachment; filename=\"x\"; filename=\"x\"",
        "attachment; filename*0=a; filename*0*=utf-8''b",
        "attachment; filename*=utf-8''a; filename*=utf-8''b",
        "attachment; filename=a.jar; size=1; Size=2",
        "attachment; filename=a.jar; title*0=a; title*0*=utf-8''b",
        "attachment filename=x",
        "attachment;; filename=x",
        "attachment/; filename=x",
        "/html; filename=x",
        "text/html/x; filename=x",
        "att@chment; filename=x",
        "attachment; filename=a.jar; file[name]=x",
        "attachment; filename=\"x\"y",
        "attachment; filename=caf\xC3\xA9.jar",
        "attachment\0; filename=x"s,
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c));
        // Compared with nullopt itself, so an empty name would fail here too.
        EXPECT_EQ(disposition_file_name(c), std::nullopt);
    }
}

struct NameCase {
    // A std::string, since some rows hold a NUL byte in the middle or at the end.
    std::string in;
    std::optional<std::string> out;
};

// A closing separator is refused, but a closing "." or ".." is resolved: "dir/" gives nothing
// while "a/b/.." gives "a". A colon does not separate, so "C:evil.jar" keeps its "C". Device names
// are matched on the part before the first dot, with blanks ignored: "aux.tar.gz" and "con .txt"
// get the "_", "COM10.jar" does not.
TEST(SafeFileName, ReducesNamesToASafeLastSegment) {
    const std::vector<NameCase> cases = {
        {"mod.jar", "mod.jar"},
        {"../../evil.jar", "evil.jar"},
        {"/data/x/versions/y/mod-1.0.jar", "mod-1.0.jar"},
        {"a/b/../c.jar", "c.jar"},
        {"a/b/..", "a"},
        {"a/./b.jar/.", "b.jar"},
        {"..\\..\\evil.jar", "evil.jar"},
        {"C:\\x\\y.jar", "y.jar"},
        {"C:evil.jar", "C_evil.jar"},
        {"dir/", std::nullopt},
        {"dir\\", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"/", std::nullopt},
        {"a/..", std::nullopt},
        {"a/../..", std::nullopt},
        {"...", std::nullopt},
        {". .", std::nullopt},
        {"x\0y"s, std::nullopt},
        {"dir/x\0"s, std::nullopt},
        {"CON", "_CON"},
        {"nul.jar", "_nul.jar"},
        {"com1.txt", "_com1.txt"},
        {"Lpt9", "_Lpt9"},
        {"aux.tar.gz", "_aux.tar.gz"},
        {"con .txt", "_con .txt"},
        {"prn.", "_prn"},
        {"COM10.jar", "COM10.jar"},
        {"COM0.jar", "COM0.jar"},
        {"console.jar", "console.jar"},
        {"xcon.jar", "xcon.jar"},
        {"a:b.jar", "a_b.jar"},
        {"x.jar. . ", "x.jar"},
        {"a|b?.jar", "a_b_.jar"},
        {"<a>\"*\".jar", "_a____.jar"},
        {"\x01", "_"},
        {"tab\there\x7f.jar", "tab_here_.jar"},
        {" lead.jar", " lead.jar"},
        {"\xE2\x82\xAC rates.jar", "\xE2\x82\xAC rates.jar"},
        {".hidden", ".hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(safe_file_name(c.in), c.out);
    }
}

TEST(SafeFileName, EveryShortNameGivesItsLastSegmentOrASafeName) {
    // Every short name over a small alphabet of troublesome characters.
    const std::string alphabet = "a./\\ :\0"s;
    // The empty name is only the seed. Each round adds each of the 7 characters to each name of
    // the round before, which gives 7 + 49 + 343 + 2401 + 16807 = 19607 names.
    std::vector<std::string> names = {""};
    for (int len = 1; len <= 5; ++len) {
        std::vector<std::string> next;
        for (const auto& n : names) {
            for (const char c : alphabet) {
                next.push_back(n + c);
            }
        }
        for (const auto& n : next) {
            SCOPED_TRACE(testing::PrintToString(n));
            const auto got = safe_file_name(n);
            // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole
            // name is the last segment.
            const std::string last = n.substr(n.find_last_of("/\\") + 1);
            // A NUL byte refuses the name wherever it stands, even in a segment that would be
            // dropped.
            if (n.find('\0') != std::string::npos || last.empty()) {
                EXPECT_EQ(got, std::nullopt);
            } else if (last.find_first_not_of(". ") != std::string::npos) {
                // An ordinary last segment is the name: ":" becomes "_", trailing dots and
                // spaces go.
                std::string expected = last;
                // The alphabet cannot spell a device name, so the model needs no leading "_".
                std::replace(expected.begin(), expected.end(), ':', '_');
                // The branch ensures a character other than a dot or space, so the search finds
                // one: "a:. " becomes "a_. " and is cut after index 1, to "a_".
                expected.erase(expected.find_last_not_of(". ") + 1);
                EXPECT_EQ(got, expected);
            } else if (got) {
                // A last segment of dots and spaces leaves an earlier segment, or nothing.
                ASSERT_FALSE(got->empty());
                // The model does not work out which earlier segment is left, so only the
                // properties of a safe name are checked, and nullopt passes as well.
                EXPECT_NE(*got, ".");
                EXPECT_NE(*got, "..");
                // The `s` suffix keeps the NUL byte in the set searched for; a plain literal would
                // end before it.
                EXPECT_EQ(got->find_first_of("/\\\0"s), std::string::npos);
                // back() needs a non-empty string, which the ASSERT above ensures by leaving the
                // test otherwise.
                EXPECT_NE(got->back(), '.');
                EXPECT_NE(got->back(), ' ');
            }
        }
        names = std::move(next);
    }
}

}  // namespace
}  // namespace morvane::platform::download
