/*
 * Checks how the argument vector becomes a slot name, and which complaint wins when several apply:
 * first the number of arguments, then UTF-8, then the rules for names.
 */
#include <gtest/gtest.h>

#include <vector>

#include "command_line.hpp"

namespace {

// Adds the null pointer that ends an argv. parse({}) therefore passes a vector without even a
// program name, which is still valid input.
Result<std::string> parse(std::vector<const char*> args, const char* label = "copy") {
    args.push_back(nullptr);
    return parse_argument_vector(label, args.data());
}

}  // namespace

TEST(CommandLine, NameOrDefault) {
    EXPECT_EQ(parse({"vellcopy"}).value(), "default");
    EXPECT_EQ(parse({"whatever-argv0", "notes"}).value(), "notes");
    EXPECT_EQ(parse({"x", "--help"}).value(), "--help");
    EXPECT_EQ(parse({}).value(), "default");
    EXPECT_EQ(parse_argument_vector("copy", nullptr).value(), "default");
}

// Each `first` but "ok" would be refused by itself, yet the count is what gets reported.
TEST(CommandLine, TooManyArgumentsWinsOverEveryOtherCheck) {
    for (const char* first : {"ok", "\xFF", "..", ""}) {
        for (const char* label : {"copy", "paste"}) {
            const auto result = parse({"prog", first, "b", "c"}, label);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, ErrorKind::Usage);
            EXPECT_EQ(result.error().text, std::string("Zu viele Argumente.\nAufruf: ") + label + " [NAME]");
        }
    }
}

// "\xFF" breaks the name rules too; the Usage kind shows that the encoding is looked at first.
TEST(CommandLine, ArgumentMustBeUtf8BeforeNameRules) {
    const auto result = parse({"prog", "\xFF"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Usage);
    EXPECT_EQ(result.error().text, "Argumente müssen gültiges UTF-8 enthalten.");

    const auto bad_name = parse({"prog", ".."});
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().kind, ErrorKind::InvalidName);
}
