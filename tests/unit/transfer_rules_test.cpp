#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "sys.hpp"

#include "transfer_rules.hpp"

namespace {

// Slot versions: the file (device, inode), its size and its last change.
SlotVersion version(ino_t inode, off_t size) { return {{true, 1, inode}, size, 1000 + static_cast<long long>(inode)}; }

// A held slot of the given bytes, in a file of its own; `also`, when
// given, gets a second descriptor of that file.
HeldSlot held(std::string_view bytes, int* also = nullptr) {
    UniqueFd file(::memfd_create("slot", MFD_CLOEXEC));
    if (also) *also = ::dup(file.get());
    EXPECT_GE(file.get(), 0);
    EXPECT_FALSE(write_all(file.get(), bytes));
    struct stat status {};
    EXPECT_EQ(::fstat(file.get(), &status), 0);
    const long long modified = static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
    return HeldSlot(std::move(file), "slot", {true, 1, 1}, bytes.size(), modified);
}

std::shared_ptr<const HeldSlot> offer_of(std::string_view bytes) { return std::make_shared<const HeldSlot>(held(bytes)); }

}  // namespace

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

TEST(TransferRules, TextIsOfferedAsTextImagesByTheirSignatureAndAnythingElseAsBytes) {
    using namespace std::string_literals;
    struct Case {
        std::string content;
        std::string_view type;
    };
    const Case cases[] = {
        {"gr\xc3\xbc\xc3\x9f\n", "text/plain;charset=utf-8"},
        {"a\0b"s, "application/octet-stream"},
        {"\xff\xfe", "application/octet-stream"},
        {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        {"\x89PNG\r\n\x1a\n"s, "image/png"},
        // One byte short, or one changed: bytes.
        {"\x89PNG\r\n\x1a"s, "application/octet-stream"},
        {"\x89PNG\n\n\x1a\n\0"s, "application/octet-stream"},
        {"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
        {"GIF89a\x01\0\x01\0\x80\0"s, "image/gif"},
        {"GIF87a\x01\0\x01\0\0\0"s, "image/gif"},
        {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        {"RIFF\x24\0\0\0WAVEfmt "s, "application/octet-stream"},
        // A text that begins like an image stays text.
        {"GIF89a is a format from 1989", "text/plain;charset=utf-8"},
        {"RIFF....WEBP, as a note", "text/plain;charset=utf-8"},
    };
    for (const Case& c : cases) EXPECT_EQ(offer_type(c.content), c.type) << testing::PrintToString(c.content);
}

// The slot is looked at a piece at a time: what lies across a piece's end,
// or far behind the first piece, decides as it would in one look.
TEST(TransferRules, AHeldSlotIsTypedAsItsWholeContent) {
    using namespace std::string_literals;
    const std::size_t piece = 128 * 1024;
    const std::string text(piece - 1, 'a');
    struct Case {
        std::string content;
        std::string_view type;
    };
    const Case cases[] = {
        {text + "\xc3\xbc" + text, "text/plain;charset=utf-8"},
        {text + "\xe2\x82\xac", "text/plain;charset=utf-8"},
        {text + "\xe2\x82", "application/octet-stream"},
        {text + text + text + "\0"s, "application/octet-stream"},
        {"GIF89a" + text + "\xff", "image/gif"},
        {"\x89PNG\r\n\x1a\n"s + text + text, "image/png"},
    };
    for (const Case& c : cases) {
        const auto type = offer_type_of(held(c.content));
        ASSERT_TRUE(type && *type);
        EXPECT_EQ(**type, c.type) << c.content.size() << " bytes ending in " << testing::PrintToString(c.content.substr(c.content.size() - 3));
        EXPECT_EQ(offer_type(c.content), c.type);
    }
}

TEST(TransferRules, OnlyThePngSignatureMakesAPng) {
    using namespace std::string_literals;
    EXPECT_TRUE(is_png("\x89PNG\r\n\x1a\n"s));
    EXPECT_TRUE(is_png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s));
    EXPECT_FALSE(is_png("not really a png"));
    EXPECT_FALSE(is_png("\x89PNG\r\n"));
    EXPECT_FALSE(is_png(""));
    EXPECT_FALSE(is_png("\xff\xd8\xff\xe0"));
}

TEST(TransferRules, NoContentGoesBackWhereItCameFrom) {
    TransferState state;
    // From the desktop into the slot, and not offered back.
    EXPECT_TRUE(state.take_from_desktop(false));
    state.desktop_in_slot(version(10, 1));
    EXPECT_FALSE(state.take_from_slot(version(10, 1), held("a")));
    // Desktop content the slot already holds does not rewrite it.
    EXPECT_FALSE(state.take_from_desktop(true));
    state.desktop_in_slot(version(10, 1));
    EXPECT_FALSE(state.take_from_slot(version(10, 1), held("a")));
    // A new slot is offered, and then counts as on the desktop.
    EXPECT_TRUE(state.take_from_slot(version(11, 1), held("b")));
    state.offered(offer_of("b"));
    EXPECT_FALSE(state.take_from_slot(version(12, 1), held("b")));
    // Content of the same length is told apart.
    EXPECT_TRUE(state.take_from_slot(version(12, 1), held("c")));
    // After a desktop copy, any other file in the slot is a new copy: one
    // changed in place (same file and size, a later change) as well.
    EXPECT_TRUE(state.take_from_desktop(false));
    state.desktop_in_slot(version(13, 1));
    EXPECT_TRUE(state.take_from_slot(version(14, 1), held("d")));
    EXPECT_TRUE(state.take_from_slot({{true, 1, 13}, 1, 5000}, held("d")));
}

TEST(TransferRules, AnOfferIsComparedWithTheSlotByteForByte) {
    TransferState state;
    std::string large(1 << 20, 'x');
    state.offered(offer_of(large));
    EXPECT_FALSE(state.take_from_slot(version(20, 1 << 20), held(large)));
    large.back() = 'y';
    EXPECT_TRUE(state.take_from_slot(version(21, 1 << 20), held(large)));
    large.pop_back();
    EXPECT_TRUE(state.take_from_slot(version(22, (1 << 20) - 1), held(large)));
    // Once the desktop holds something else, the same slot goes again.
    large.push_back('x');
    state.desktop_holds_other();
    EXPECT_TRUE(state.take_from_slot(version(20, 1 << 20), held(large)));
}

// The one look before an offer tells the type and the comparison with the
// standing offer alike, for slots read in one piece and in many.
TEST(TransferRules, OneLookAtASlotTypesItAndComparesItWithTheOffer) {
    using namespace std::string_literals;
    std::string large(1 << 20, 'x');
    std::string other = large;
    other.back() = 'y';
    struct Case {
        std::string slot;
        std::optional<std::string> offered;
        std::string_view type;
        bool same;
    };
    const Case cases[] = {
        {"abc", std::nullopt, "text/plain;charset=utf-8", false},
        {"abc", "abc", "text/plain;charset=utf-8", true},
        {"abd", "abc", "text/plain;charset=utf-8", false},
        {"abc", "abcd", "text/plain;charset=utf-8", false},
        {"a\0c"s, "a\0c"s, "application/octet-stream", true},
        {large, large, "text/plain;charset=utf-8", true},
        {large, other, "text/plain;charset=utf-8", false},
        {large + "\xff", large + "\xff", "application/octet-stream", true},
    };
    for (const Case& c : cases) {
        const auto offer = c.offered ? offer_of(*c.offered) : nullptr;
        const auto look = look_at(held(c.slot), offer.get());
        ASSERT_TRUE(look && *look) << c.slot.size();
        EXPECT_EQ((*look)->type, c.type) << c.slot.size();
        EXPECT_EQ((*look)->same, c.same) << c.slot.size() << " against " << (c.offered ? c.offered->size() : 0);
    }
}

TEST(TransferRules, AfterASecretTheSlotIsOfferedEvenIfItWasOnTheDesktopBefore) {
    TransferState state;
    EXPECT_TRUE(state.take_from_desktop(false));
    state.desktop_in_slot(version(30, 1));
    state.desktop_holds_other();
    EXPECT_TRUE(state.take_from_slot(version(30, 1), held("a")));
}

// Written in place after it was opened, a held slot gives nothing more: no
// reader gets the start of one copy and the rest of another.
TEST(TransferRules, AHeldSlotWrittenInPlaceGivesNothingMore) {
    int same_file = -1;
    const HeldSlot slot = held("first copy", &same_file);
    const UniqueFd other(same_file);
    char bytes[16];
    auto got = slot.read_at(0, bytes, 5);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string_view(bytes, *got), "first");
    // A later modification time, as any write in place leaves.
    const struct timespec later[2] = {{0, UTIME_OMIT}, {4000000000, 0}};
    ASSERT_EQ(::futimens(other.get(), later), 0);
    got = slot.read_at(5, bytes, 5);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
    const auto type = offer_type_of(slot);
    ASSERT_TRUE(type);
    EXPECT_FALSE(*type);
    // Nor is it taken for the same as an offer of what it held.
    const auto look = look_at(slot, offer_of("first copy").get());
    ASSERT_TRUE(look);
    EXPECT_FALSE(*look);
}
