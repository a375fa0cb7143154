#include "inline_scripts.h"

#include <gtest/gtest.h>

namespace tamber::tools {
namespace {

using Scripts = std::vector<std::string>;

struct InlineCase {
  std::string name;
  std::string html;
  Scripts scripts;
};

class InlineScripts : public ::testing::TestWithParam<InlineCase> {};

TEST_P(InlineScripts, FindsScriptElementsWithoutSrc) { EXPECT_EQ(inline_scripts(GetParam().html), GetParam().scripts); }

INSTANTIATE_TEST_SUITE_P(
    Table, InlineScripts,
    ::testing::Values(
        InlineCase{"none", "<!doctype html><p>hi</p>", {}},
        InlineCase{"external_only", "<script type=\"module\" src=\"/app.js\"></script>", {}},
        InlineCase{"one_inline", "<script>a()</script>", {"a()"}},
        InlineCase{"attributes_and_case", "<SCRIPT type='module' nonce=x>b()</ScRiPt >", {"b()"}},
        InlineCase{"src_in_other_attribute_value", "<script data-x=\"src=/a.js\">c()</script>", {"c()"}},
        InlineCase{"unquoted_src", "<script src=/a.js></script><script>d()</script>", {"d()"}},
        InlineCase{"src_without_value", "<script src>e()</script>", {}},
        InlineCase{"quoted_gt_in_attribute", "<script data-x=\"a>b\">f()</script>", {"f()"}},
        InlineCase{"newlines_normalised", "<script>\r\ng()\r</script>", {"\ng()\n"}},
        InlineCase{"empty_script", "<script></script>", {""}},
        InlineCase{"in_comment", "<!-- <script>h()</script> --><script>i()</script>", {"i()"}},
        InlineCase{"not_a_script_tag", "<scripts>j()</scripts><scriptx>k()</scriptx>", {}},
        InlineCase{"markup_inside", "<script>if (a < b) x = '<p>';</script>", {"if (a < b) x = '<p>';"}},
        InlineCase{"unterminated_body", "<script>l()", {"l()"}},
        InlineCase{"unterminated_tag", "<script src='x", {}},
        InlineCase{"unterminated_comment", "<!-- <script>m()</script>", {}},
        InlineCase{"tag_at_end", "<script", {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tamber::tools
