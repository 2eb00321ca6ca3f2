// The community profile's file: what the publisher writes reads back, and
// the reader holds every member to its bounds.
#include <gtest/gtest.h>

#include "protocol/community_profile.hpp"

using namespace velkar;

// The profile's last member is left empty, so the round trip also shows that an empty member comes
// back equal after encoding and parsing.
TEST(CommunityProfile, ReadsBackWhatIsWrittenAndPassesUnknownMembersOver) {
    protocol::CommunityProfile p{
        "Nordschleife Club \xc3\xbc"
        "r",
        "https://club.example/",
        "mailto:help@club.example",
        {"https://acsm.club.example", "https://acsm.club.example:8443"},
        ""};
    const std::string text = protocol::encodeCommunityProfile(p);
    // Position 1 means only the opening brace stands before the name: it is the first member, and
    // no space or line break follows the brace.
    EXPECT_EQ(text.find("\"name\""), 1u) << text;
    auto back = protocol::parseCommunityProfile(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, p);

    // One text bends several rules at once: the key's letter case differs, the value has blanks
    // around it, an unknown member holds an array, and an origin is listed twice.
    auto loose = protocol::parseCommunityProfile(
        R"({"Name": "  X  ", "future": [1], "origins": ["https://a.example", "https://a.example"], "support": "a@b.example"})");
    ASSERT_TRUE(loose) << loose.error().text();
    EXPECT_EQ(loose->name, "X");
    EXPECT_EQ(loose->origins, std::vector<std::string>{"https://a.example"});
    EXPECT_EQ(loose->support, "a@b.example");
    // No member is required: an empty object gives a default profile, whereas an empty text is
    // refused below.
    auto empty = protocol::parseCommunityProfile("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, protocol::CommunityProfile{});
}

TEST(CommunityProfile, RefusesAnythingOutsideItsBounds) {
    // The nine origins are well formed and all different. Equal ones would be merged on reading,
    // so a repeated address could not test the bound on their number.
    const std::string nine = R"(["https://a1.example","https://a2.example","https://a3.example","https://a4.example",)"
                             R"("https://a5.example","https://a6.example","https://a7.example","https://a8.example",)"
                             R"("https://a9.example"])";
    // Two literals depend on their spelling. The x delimiter is needed because alert(1)" contains
    // the two characters that would end a plain raw string. The override case is split after \xae
    // because the following b is a hex digit and would be read as part of the escape.
    const std::string cases[] = {
        "",
        "[]",
        R"({"name": 5})",
        R"({"name": ")" + std::string(121, 'x') + R"("})",
        R"({"name": "a\u001b[2Jb"})",
        "{\"name\": \"a\xe2\x80\xae"
        "b\"}",  // a right-to-left override
        R"({"website": "http://club.example"})",
        R"({"website": "https://club example"})",
        R"x({"website": "javascript:alert(1)"})x",
        R"({"support": "call us"})",
        R"({"support": "mailto:"})",
        R"({"origins": "https://a.example"})",
        R"({"origins": [1]})",
        R"({"origins": ["http://acsm.example"]})",
        R"({"origins": ["https://acsm.example/"]})",
        R"({"origins": ["https://ACSM.example"]})",
        R"({"origins": ["https://acsm.example:443"]})",
        R"({"origins": ["https://acsm.example:0"]})",
        R"({"origins": ["https://acsm.example:99999"]})",
        R"({"origins": ["https://user@acsm.example"]})",
        R"({"origins": ["https://localhost"]})",
        R"({"origins": ["https://127.0.0.1:8787"]})",
        R"({"origins": ["*"]})",
        R"({"origins": ["https://a.example; script-src *"]})",
        R"({"origins": )" + nine + "}",
        "{\"name\": \"" + std::string(20000, 'x') + "\"}",
    };
    // The message is cut to 200 characters so the 20000-character name does not flood the output
    // when a case fails.
    for (const auto& c : cases) EXPECT_FALSE(protocol::parseCommunityProfile(c)) << c.substr(0, 200);
}
