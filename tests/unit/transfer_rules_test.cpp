#include <gtest/gtest.h>

#include "transfer_rules.hpp"

TEST(TransferRules, TheTextTypeReadIsTheBestOffered) {
    struct Case {
        const char* listing;
        std::optional<std::string> type;
    };
    const Case cases[] = {
        {"text/plain\ntext/plain;charset=utf-8\nTEXT\nSTRING\nUTF8_STRING\n", "text/plain;charset=utf-8"},
        {"TEXT\nUTF8_STRING\n", "UTF8_STRING"},
        {"text/html\ntext/plain;charset=iso-8859-1\n", "text/plain;charset=iso-8859-1"},
        {"image/png\n", std::nullopt},
        {"text/html\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(pick_text_type(split_types(c.listing)), c.type) << c.listing;
}

TEST(TransferRules, OnlyTheValueSecretMarksASecret) {
    EXPECT_TRUE(hint_means_secret("secret"));
    EXPECT_TRUE(hint_means_secret("secret\n"));
    EXPECT_FALSE(hint_means_secret("Secret"));
    EXPECT_FALSE(hint_means_secret(""));
    EXPECT_FALSE(hint_means_secret("not secret"));
}

TEST(TransferRules, TextIsOfferedAsTextAndAnythingElseAsBytes) {
    EXPECT_EQ(offer_type("gr\xc3\xbc\xc3\x9f\n"), "text/plain;charset=utf-8");
    EXPECT_EQ(offer_type(std::string("a\0b", 3)), "application/octet-stream");
    EXPECT_EQ(offer_type("\xff\xfe"), "application/octet-stream");
}

TEST(TransferRules, NoContentGoesBackWhereItCameFrom) {
    TransferState state;
    // From the desktop into the slot, and not offered back.
    EXPECT_TRUE(state.take_from_desktop("a", false));
    EXPECT_FALSE(state.take_from_slot("a"));
    // Desktop content the slot already holds does not rewrite it.
    EXPECT_FALSE(state.take_from_desktop("a", true));
    // A new slot is offered, and then counts as on the desktop.
    EXPECT_TRUE(state.take_from_slot("b"));
    state.offered("b");
    EXPECT_FALSE(state.take_from_slot("b"));
    // Content of the same length is told apart.
    EXPECT_TRUE(state.take_from_slot("c"));
}

TEST(TransferRules, AfterASecretTheSlotIsOfferedEvenIfItWasOnTheDesktopBefore) {
    TransferState state;
    EXPECT_TRUE(state.take_from_desktop("a", false));
    state.desktop_holds_other();
    EXPECT_TRUE(state.take_from_slot("a"));
}
