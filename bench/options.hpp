// The command line of a bench: the build folder first, then in any order
// flags and options, each option followed by its value. A word it does
// not know is passed over, so a driver may hand on what it was given.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct BenchOptions {
    std::string dir;
    std::vector<std::string> flags;
    std::vector<std::pair<std::string, std::string>> values;

    [[nodiscard]] bool has(std::string_view flag) const {
        for (const auto& given : flags) {
            if (given == flag) return true;
        }
        return false;
    }
    // The last value given, as on most command lines.
    [[nodiscard]] std::string value(std::string_view option, std::string otherwise = {}) const {
        for (const auto& [name, given] : values) {
            if (name == option) otherwise = given;
        }
        return otherwise;
    }
};

// `with_value`: the options that take the next word. Without a folder,
// prints `usage` and ends the bench with status 2.
inline BenchOptions parse_bench_options(int argc, char** argv, const char* usage,
                                        std::initializer_list<std::string_view> with_value) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s\n", usage);
        std::exit(2);
    }
    BenchOptions options{.dir = argv[1], .flags = {}, .values = {}};
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        bool takes_value = false;
        for (const std::string_view option : with_value) takes_value = takes_value || word == option;
        if (!takes_value) {
            options.flags.push_back(word);
        } else if (i + 1 < argc) {
            options.values.emplace_back(word, argv[++i]);
        }
    }
    return options;
}
