// The reference scanners over texts written to show each form and each place where a form must
// not be seen.
#include "check/scan/scan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesnaro::check {
namespace {

// There is no default label, so a compiler that checks switches over enums can point here when
// Expect gains a value. kAnything leaves the switch and shares the final return, which also keeps
// the result defined for a value outside the enum.
std::string_view expectName(Expect expect) {
  switch (expect) {
    case Expect::kScript:
      return "js";
    case Expect::kStyle:
      return "css";
    case Expect::kJson:
      return "json";
    case Expect::kAnything:
      break;
  }
  return "any";
}

std::string_view kindName(ReferenceKind kind) {
  switch (kind) {
    case ReferenceKind::kModuleSpecifier:
      return "import";
    case ReferenceKind::kJsonValue:
      return "value";
    case ReferenceKind::kUrl:
      break;
  }
  return "url";
}

// "import js ./a.js; url any page b.png [1 woff]": kind, expectation, "page" when resolved
// against the page, the target, then its group of alternatives and format, if any.
std::string describe(const References& references) {
  // References are joined in the order the scanner returned them, so each table below checks order
  // as well as content. No references give an empty string, which is how a row says that nothing
  // may be found.
  std::string out;
  for (const ScannedReference& r : references) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{} {} {}{}", kindName(r.kind), expectName(r.expect),
                       r.isFromDocument ? "page " : "", r.target);
    // Group 0 means the reference has no alternatives, and then its format is not printed either.
    // Inside a group an empty format drops the blank too: group 1 gives "[1]", and with woff2 "[1
    // woff2]".
    if (r.group != 0)
      out += fmt::format(" [{}{}{}]", r.group, r.format.empty() ? "" : " ", r.format);
  }
  return out;
}

// One row serves all four scanners: text goes to the scanner under test, and found is what
// describe() must make of its result. The name also becomes part of the test's name.
struct ScanCase {
  const char* name;
  const char* text;
  const char* found;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ScanCase. Without it a failing row would be shown as the raw bytes of its three pointers.
void PrintTo(const ScanCase& row, std::ostream* out) { *out << row.name; }

class JsScan : public ::testing::TestWithParam<ScanCase> {};
// Imports and new URL() against import.meta.url come out without "page", since they resolve
// against the module itself. A fetch() resolves against the page that runs the script, so it
// carries "page" even in a separate file.
TEST_P(JsScan, FindsTheLiteralForms) {
  EXPECT_EQ(describe(scanJs(GetParam().text)), GetParam().found);
}

const ScanCase kJsCases[] = {
    {"default_import", "import a from \"./a.js\";", "import js ./a.js"},
    {"named_import_over_lines", "import {\n  a,\n  b as c\n} from './b.mjs'", "import js ./b.mjs"},
    {"namespace_import", "import * as ns from './n.js'", "import js ./n.js"},
    {"side_effect_import", "import './c.js'", "import js ./c.js"},
    {"export_from", "export * from \"./d.js\"; export { x } from './e.js'",
     "import js ./d.js; import js ./e.js"},
    {"export_without_from", "export const from = 1; f(from, 'no.js')", ""},
    {"dynamic_import", "const m = await import('./f.js');", "import js ./f.js"},
    {"dynamic_import_with_options", "import(\"./g.json\", { with: { type: \"json\" } })",
     "import json ./g.json"},
    {"static_json_import", "import data from './d.json' with { type: 'json' };",
     "import json ./d.json"},
    {"static_css_import", "import sheet from './s.css' with { type: 'css' };",
     "import css ./s.css"},
    {"template_without_substitution", "import(`./h.js`)", "import js ./h.js"},
    {"template_with_substitution", "import(`./${name}.js`)", ""},
    {"computed_import", "import(base + './i.js')", ""},
    {"import_in_substitution", "const s = `${import('./t.js')}`; fetch(`a`)",
     "import js ./t.js; url any page a"},
    {"property_named_import", "loader.import('./no.js'); x.import", ""},
    {"import_meta_is_no_import", "import.meta.url; import.meta.resolve('./no.js')", ""},
    {"new_url", "new URL('./w.wasm', import.meta.url)", "url any ./w.wasm"},
    {"new_url_other_base", "new URL('./no.wasm', location.href)", ""},
    {"fetch", "fetch(\"data.json\").then(r => r.json())", "url any page data.json"},
    {"window_fetch", "window.fetch('x.json'); globalThis.fetch('y.json')",
     "url any page x.json; url any page y.json"},
    {"method_named_fetch", "api.fetch('no.json')", ""},
    {"bare_specifier", "import * as T from 'three'", "import js three"},
    {"line_comment", "// import './no.js'\nimport './yes.js'", "import js ./yes.js"},
    {"block_comment", "/* fetch('no') import './no.js' */ import './yes.js'", "import js ./yes.js"},
    {"inside_strings", "s = \"import './no.js'\"; t = 'fetch(\"no\")'", ""},
    {"regex_with_quote", "const r = /'/g; import './after.js'", "import js ./after.js"},
    {"regex_with_slash_in_class", "r = /[/]'/; import './after.js'", "import js ./after.js"},
    {"division_is_no_regex", "a = b / c; s = '/'; import './z.js'", "import js ./z.js"},
    {"division_after_call", "n = f(x) / 2; t = '/'; import './z.js'", "import js ./z.js"},
    {"regex_after_return", "function f() { return /\"/.test(s) } import './z.js'",
     "import js ./z.js"},
    {"escapes_decoded", "import './\\u0061\\x62\\u{63}.js'", "import js ./abc.js"},
    {"escaped_quote", "import 'it\\'s.js'", "import js it's.js"},
    {"line_continuation", "import './a\\\nb.js'", "import js ./ab.js"},
    {"unterminated_string", "import './no.js\nimport './yes.js'", "import js ./yes.js"},
    {"unterminated_template", "x = `never closed import './no.js'", ""},
};
// The row's name ends the test's name, as in All/JsScan.FindsTheLiteralForms/fetch. GoogleTest
// therefore needs names that are unique within the table and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(All, JsScan, ::testing::ValuesIn(kJsCases),
                         [](const auto& i) { return std::string(i.param.name); });

class CssScan : public ::testing::TestWithParam<ScanCase> {};
// No target here is marked "page", because a style sheet's URLs resolve against the sheet. The
// same CSS inside a page gets the mark from scanHtml, as the style rows of the HTML table show.
TEST_P(CssScan, FindsUrlsAndImports) {
  EXPECT_EQ(describe(scanCss(GetParam().text)), GetParam().found);
}

// Every src list of a @font-face and every image-set() takes a new group number. A list that a
// later src in the same block overrides is dropped but has used up its number: old.eot had group
// 1, so a.woff2 is reported in 2 and the next block's b.woff in 3. Formats are lower-cased, quoted
// or not, and local() yields no reference. In a\29 b.png the blank ends the hex escape, which
// stands for a closing parenthesis, so the target is a)b.png.
const ScanCase kCssCases[] = {
    {"bare_url", "a { background: url(x.png) }", "url any x.png"},
    {"blanks_in_url", "a { background: url(  x.png\n ) }", "url any x.png"},
    {"quoted_urls", "a { b: url(\"y.png\"); c: url( 'z.png' ) }", "url any y.png; url any z.png"},
    {"import_string", "@import \"a.css\";", "url css a.css"},
    {"import_url", "@import url(b.css) screen;", "url css b.css"},
    {"import_quoted_url", "@import url('c.css');", "url css c.css"},
    {"upper_case", "@IMPORT 'd.css'; a { b: URL(E.png) }", "url css d.css; url any E.png"},
    {"font_sources", "@font-face { src: url(f.woff2) format(\"woff2\"), url(f.woff); }",
     "url any f.woff2 [1 woff2]; url any f.woff [1]"},
    {"font_source_lists_apart",
     "@font-face{font-family:a;src:url(a.eot?#iefix) format('embedded-opentype'),"
     "local(A),url(a.svg#a) FORMAT(svg)}\n@font-face{src:url(b.ttf)format(\"TrueType\")}"
     "a{background:url(c.png)}",
     "url any a.eot?#iefix [1 embedded-opentype]; url any a.svg#a [1 svg]; "
     "url any b.ttf [2 truetype]; url any c.png"},
    {"later_font_source_overrides",
     "@font-face{src:url(old.eot);src:url(a.woff2) format('woff2')}@font-face{src:url(b.woff)}",
     "url any a.woff2 [2 woff2]; url any b.woff [3]"},
    {"src_outside_font_face", "a { src: url(x.png), url(y.png) }", "url any x.png; url any y.png"},
    {"image_set", "a { b: image-set(\"a.png\" 1x, url(b.png) 2x, 'c.avif' type(\"image/avif\")) }",
     "url any a.png [1]; url any b.png [1]; url any c.avif [1]"},
    {"webkit_image_set_and_after", "a{b:-webkit-image-set(url(a.png) 1x);c:url(d.png);e:'no.png'}",
     "url any a.png [1]; url any d.png"},
    {"comment", "/* url(no.png) @import 'no.css'; */ a { b: url(yes.png) }", "url any yes.png"},
    {"string_is_no_url", "a::after { content: \"url(no.png)\" }", ""},
    {"other_function", "a { b: myurl(no.png); c: my-image-set(\"no.png\" 1x) }", ""},
    {"hex_escape", "a { b: url(a\\29 b.png) }", "url any a)b.png"},
    {"char_escape", "a { b: url(\"q\\\"x.png\") }", "url any q\"x.png"},
    {"data_url_kept_for_the_judge", "a { b: url(data:image/png;base64,AAAA) }",
     "url any data:image/png;base64,AAAA"},
    {"unclosed_url", "a { b: url(x.png", ""},
    {"bare_url_with_blank_inside", "a { b: url(x y.png) }", ""},
};
INSTANTIATE_TEST_SUITE_P(All, CssScan, ::testing::ValuesIn(kCssCases),
                         [](const auto& i) { return std::string(i.param.name); });

class HtmlScan : public ::testing::TestWithParam<ScanCase> {};
TEST_P(HtmlScan, FindsLoadingAttributes) {
  EXPECT_EQ(describe(scanHtml(GetParam().text)), GetParam().found);
}

// Sources the browser chooses between share a group. An img with a srcset puts its src in the same
// group, and a picture spans its source elements and its img; the group closes with the picture,
// so a later img or source has none. A video's src and its source children are alternatives, but
// its poster and track are loaded besides them and stay ungrouped. Numbers run on through inline
// styles, hence 1, 2, 3 for an img, a style block and another img; starting again at 1 in the
// style would merge unrelated choices.
const ScanCase kHtmlCases[] = {
    {"module_script", "<script type=\"module\" src=\"assets/m.js\"></script>",
     "url js page assets/m.js"},
    {"classic_script", "<script src='assets/c.js'></script>", "url js page assets/c.js"},
    {"script_type_mime", "<script type=\"text/javascript\" src=\"a.js\"></script>",
     "url js page a.js"},
    {"script_of_other_type", "<script type=\"text/template\" src=\"t.html\"></script>", ""},
    {"stylesheet", "<link rel=\"stylesheet\" href=\"assets/s.css\">", "url css page assets/s.css"},
    {"alternate_stylesheet", "<link rel=\"alternate stylesheet\" href=\"b.css\">",
     "url css page b.css"},
    {"modulepreload", "<link rel=modulepreload href=assets/p.js>", "url js page assets/p.js"},
    {"preload_as", "<link rel=preload as=style href=p.css><link rel=preload as=image href=p.png>",
     "url css page p.css; url any page p.png"},
    {"icon_and_manifest", "<link rel=\"icon\" href=\"favicon.ico\"><link rel=manifest href=m.json>",
     "url any page favicon.ico; url any page m.json"},
    {"link_that_loads_nothing", "<link rel=\"canonical\" href=\"page.html\">", ""},
    {"anchor_is_no_load", "<a href=\"page.html\">go</a>", ""},
    {"img_and_srcset", "<img src=\"a.png\" srcset=\"b.png 1x, c.png 2x,d.png\"><img src=e.png>",
     "url any page a.png [1]; url any page b.png [1]; url any page c.png [1]; url any page d.png "
     "[1]; url any page e.png"},
    {"media", "<video src=v.mp4 poster=p.png><source src=s.webm><track src=t.vtt></video>",
     "url any page v.mp4 [1]; url any page p.png; url any page s.webm [1]; url any page t.vtt"},
    {"audio_embed_object", "<audio src=a.mp3></audio><embed src=e.svg><object data=o.svg>",
     "url any page a.mp3 [1]; url any page e.svg; url any page o.svg"},
    {"picture",
     "<picture><source srcset=\"a.avif\" type=image/avif><source srcset=\"b.webp 1x, c.webp 2x\">"
     "<img src=d.png></picture><img src=e.png><source src=f.webm>",
     "url any page a.avif [1]; url any page b.webp [1]; url any page c.webp [1]; url any page "
     "d.png "
     "[1]; url any page e.png; url any page f.webm"},
    {"groups_of_inline_styles_follow_the_pages",
     "<img srcset=a.png><style>a{b:image-set('b.png' 1x)}</style><img srcset=c.png>",
     "url any page a.png [1]; url any page b.png [2]; url any page c.png [3]"},
    {"upper_case_tags", "<IMG SRC=\"UP.png\">", "url any page UP.png"},
    {"character_references", "<img src=\"a.png?x=1&amp;y=2&#38;z&#x26;\">",
     "url any page a.png?x=1&y=2&z&"},
    {"comment", "<!-- a > b <img src=\"no.png\"> --><img src=\"yes.png\">", "url any page yes.png"},
    {"script_text_is_no_markup", "<script>var s = \"<img src='no.png'>\";</script>", ""},
    {"inline_module", "<script type=\"module\">import './x.js'; fetch('d.json')</script>",
     "import js page ./x.js; url any page d.json"},
    {"inline_script_with_src_ignored", "<script src=\"a.js\">import './no.js'</script>",
     "url js page a.js"},
    {"import_map_is_no_script",
     "<script type=\"importmap\">{\"imports\":{\"a\":\"./no.js\"}}</script>", ""},
    {"style_block", "<style>body { background: url(bg.png) }</style>", "url any page bg.png"},
    {"style_attribute", "<div style=\"background:url('s.png')\"></div>", "url any page s.png"},
    {"title_text_is_no_markup", "<title><img src=no.png></title>", ""},
    {"unclosed_tag", "<img src=\"a.png\"", "url any page a.png"},
};
INSTANTIATE_TEST_SUITE_P(All, HtmlScan, ::testing::ValuesIn(kHtmlCases),
                         [](const auto& i) { return std::string(i.param.name); });

class JsonScan : public ::testing::TestWithParam<ScanCase> {};
// JSON does not say which strings are paths, so every string value is reported with the kind
// "value", even a plain "w". Telling paths from other text is left to whoever uses the result.
TEST_P(JsonScan, FindsStringValues) {
  EXPECT_EQ(describe(scanJson(GetParam().text)), GetParam().found);
}

const ScanCase kJsonCases[] = {
    {"values_not_keys", "{\"a\": \"x.png\", \"b\": [\"y/z.png\", 1, {\"c\": \"w\"}]}",
     "value any page x.png; value any page y/z.png; value any page w"},
    {"blank_before_colon", "{\"key\"\n  : \"v\"}", "value any page v"},
    {"escapes", "[\"a\\/b.png\", \"\\u0041.png\", \"q\\\"\", \"\\ud83d\\ude00\"]",
     "value any page a/b.png; value any page A.png; value any page q\"; value any page "
     "\xF0\x9F\x98\x80"},
    {"not_json_still_strings", "junk \"x.png\" ] : \"k\":", "value any page x.png"},
    {"unclosed_string_at_the_end", "{\"a\": \"x.png\", \"b\": \"never", "value any page x.png"},
};
INSTANTIATE_TEST_SUITE_P(All, JsonScan, ::testing::ValuesIn(kJsonCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(PageScan, ImportMapsInTheirOrder) {
  // The second type is written with blanks and capitals, and has to be recognised as an import map
  // all the same.
  std::string html =
      "<script type=importmap>{\"imports\": {}}</script>\n"
      "<script type=\" ImportMap \">{ }</script><script type=module>import 'a';</script>";
  PageScan scan = scanPage(html);
  ASSERT_EQ(scan.importMaps.size(), 2u);
  EXPECT_EQ(scan.importMaps[0].text, "{\"imports\": {}}");
  // The offset counts from the start of the page and points at the map's first character, just
  // behind the script tag.
  EXPECT_EQ(html.substr(scan.importMaps[0].offset, 1), "{");
  EXPECT_EQ(scan.importMaps[1].text, "{ }");
  // The maps themselves add no references, and the bare specifier is reported as written, not
  // resolved through them.
  EXPECT_EQ(describe(scan.references), "import js page a");
}

// Each reference starts where its text does, so its line is the line it is written on.
TEST(ScanOffsets, PointAtTheReference) {
  std::string html =
      "<p>\n<img\n  src=\"a.png\">\n<script type=module>\n\nimport './b.js'</script>";
  References found = scanHtml(html);
  // Stops the test here if a reference is absent, since the next lines index into the list.
  ASSERT_EQ(found.size(), 2u);
  // A quoted reference starts at its opening quote, so seven characters cover a.png and both
  // quotes.
  EXPECT_EQ(html.substr(found[0].offset, 7), "\"a.png\"");
  // The inline script is scanned as a text of its own, yet the offset has to count from the start
  // of the page.
  EXPECT_EQ(html.substr(found[1].offset, 8), "'./b.js'");
  std::string css = "a{}\n@import 'x.css';\nb { c: url(y.png) }";
  found = scanCss(css);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(css.substr(found[0].offset, 7), "'x.css'");
  // For url() the offset is that of the function's name, not of the address within the
  // parentheses.
  EXPECT_EQ(css.substr(found[1].offset, 4), "url(");
}

}  // namespace
}  // namespace vesnaro::check
