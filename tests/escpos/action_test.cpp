/*
 * Runs JSON literals through json::parse and then read_action, and checks them against two tables:
 * documents that must give a stated Action and documents that must be refused. Each literal has to
 * be valid JSON, because a parse failure ends the test before read_action is reached.
 */
#include "escpos/action.hpp"

#include <gtest/gtest.h>

namespace zelmorant::escpos {
namespace {

struct Readable {
    const char* json;
    Action expected;
};

TEST(EscposReadAction, ReadsObjectAndArrayForms) {
    // In object form key order and extra keys do not matter, and a value given to bold or cut is
    // ignored. A missing or null feed value gives Feed{}. Image text is kept as sent, data URL
    // prefix included.
    const Readable cases[] = {
        {R"({"action":"begin"})", Begin{}},
        {R"({"action":"text","value":"Hola"})", Text{"Hola"}},
        {R"({"action":"text","value":""})", Text{""}},
        {R"({"action":"feed"})", Feed{}},
        {R"({"action":"feed","value":null})", Feed{}},
        {R"({"action":"feed","value":0})", Feed{0}},
        {R"({"action":"feed","value":3})", Feed{3}},
        {R"({"action":"feed","value":255})", Feed{255}},
        {R"({"action":"cut"})", Cut{}},
        {R"({"action":"feedCutPaper"})", FeedCutPaper{}},
        {R"({"action":"align","value":"center"})", Align{"center"}},
        {R"({"action":"bold"})", Bold{}},
        {R"({"action":"bold","value":false})", Bold{}},
        {R"({"action":"cut","value":{"any":"thing"}})", Cut{}},
        {R"({"action":"clearFormatting"})", ClearFormatting{}},
        {R"({"action":"image","value":"data:image/png;base64,AAAA"})", Image{"data:image/png;base64,AAAA"}},
        {R"({"value":"x","action":"text","note":1})", Text{"x"}},
        {R"(["begin"])", Begin{}},
        {R"(["text","Hola"])", Text{"Hola"}},
        {R"(["feed",null])", Feed{}},
        {R"(["feed",4])", Feed{4}},
        {R"(["cut"])", Cut{}},
        {R"(["align","right"])", Align{"right"}},
        {R"(["image","AAAA"])", Image{"AAAA"}},
        {R"(["clearFormatting"])", ClearFormatting{}},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.json);
        // Fatal because *v is read next; the rows that follow are then skipped.
        ASSERT_TRUE(v) << c.json;
        auto a = read_action(*v);
        ASSERT_TRUE(a) << c.json << ": " << a.error().message();
        EXPECT_EQ(*a, c.expected) << c.json;
    }
}

TEST(EscposReadAction, RejectsMalformedActions) {
    // The array form is stricter: feed needs its second element, even if null, and cut takes none.
    // Names match by case, feed stops at 255, and 3.0 is refused although its value is whole.
    const char* cases[] = {
        R"({})",
        R"({"value":"x"})",
        R"({"action":"Bold"})",
        R"({"action":"underline"})",
        R"({"action":1})",
        R"({"action":null})",
        R"({"action":"text"})",
        R"({"action":"text","value":null})",
        R"({"action":"text","value":5})",
        R"({"action":"align"})",
        R"({"action":"align","value":1})",
        R"({"action":"image"})",
        R"({"action":"image","value":[]})",
        R"({"action":"feed","value":256})",
        R"({"action":"feed","value":-1})",
        R"({"action":"feed","value":2.5})",
        R"({"action":"feed","value":3.0})",
        R"({"action":"feed","value":"3"})",
        R"({"action":"feed","value":true})",
        R"([])",
        R"([1])",
        R"(["feed"])",
        R"(["text"])",
        R"(["text","a","b"])",
        R"(["cut",1])",
        R"(["unknown"])",
        R"("bold")",
        R"(5)",
        R"(true)",
        R"(null)",
    };
    for (const char* c : cases) {
        auto v = json::parse(c);
        ASSERT_TRUE(v) << c;
        auto a = read_action(*v);
        ASSERT_FALSE(a) << c;
        // The wording is left free, but it must not be empty.
        EXPECT_FALSE(a.error().message().empty()) << c;
    }
}

}  // namespace
}  // namespace zelmorant::escpos
