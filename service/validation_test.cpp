#include "service/validation.h"

#include <gtest/gtest.h>

namespace tamber::service {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string error_of(const Status& s) { return s ? "" : s.error(); }

TEST(Validation, NamesAndTitlesCountCodePoints) {
  struct Case {
    std::string value;
    bool name_ok, title_ok;
  };
  for (const auto& c : std::vector<Case>{
           {"a", true, true},
           {repeat("я", 28), true, true},
           {repeat("я", 29), false, true},
           {repeat("😀", 28), true, true},
           {repeat("я", 36), false, true},
           {repeat("я", 37), false, false},
           {"", false, false},
           {" ", false, false},
           {"\xc2\xa0\xe3\x80\x80", false, false},  // no-break and ideographic spaces only
           {"a\nb", false, false},
           {"a\x7f", false, false},
           {"a\xc2\x85", false, false},   // C1 control
           {"\xff", false, false},        // not UTF-8
           {"\xc0\xaf", false, false},    // overlong
           {"\xed\xa0\x80", false, false},  // surrogate
           {" Вася ", true, true},
       }) {
    EXPECT_EQ(error_of(check_name(c.value)), c.name_ok ? "" : "invalid_name") << c.value;
    EXPECT_EQ(error_of(check_title(c.value)), c.title_ok ? "" : "invalid_title") << c.value;
  }
}

TEST(Validation, TextAllowsLineBreaksButNoOtherControls) {
  struct Case {
    std::string value;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"", true},
           {"   ", true},
           {"строка\nещё\r\nи ещё", true},
           {repeat("ё", 240), true},
           {repeat("ё", 241), false},
           {"a\tb", false},
           {std::string("a\0b", 3), false},
           {"\xe2\x80", false},
       }) {
    EXPECT_EQ(error_of(check_text(c.value)), c.ok ? "" : "invalid_text") << c.value;
  }
}

TEST(Validation, StatusIsOneOfFour) {
  for (const char* s : {"here", "busy", "away", "rest"}) EXPECT_TRUE(check_status(s)) << s;
  for (const char* s : {"", "HERE", "sleep", "here "}) {
    EXPECT_EQ(error_of(check_status(s)), "invalid_status") << s;
  }
}

TEST(Validation, PhotoIsNullOrBase64Jpeg) {
  EXPECT_TRUE(check_photo(std::nullopt));
  EXPECT_TRUE(check_photo(std::string("/9j/")));
  std::string at_limit = "/9j/" + std::string(kMaxPhotoChars - 4, 'A');
  EXPECT_TRUE(check_photo(at_limit));
  for (const std::string& bad : {std::string(""), std::string("iVBORw0KGgo="), std::string("/9j"),
                                 std::string("/9g="), at_limit + "AAAA",
                                 std::string("data:image/jpeg;base64,/9j/")}) {
    EXPECT_EQ(error_of(check_photo(bad)), "invalid_photo") << bad.substr(0, 40);
  }
}

}  // namespace
}  // namespace tamber::service
