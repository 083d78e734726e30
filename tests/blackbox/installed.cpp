/*
 * Installs the built programs with cmake into a scratch prefix, requiring exit status 0, then
 * composes the environment assignments that later shell commands start with.
 */
#include "installed.hpp"

#include <cstdlib>
#include <iostream>

#include "terminal.hpp"

namespace bb {

void Installed::install() {
    prefix_ = sb().scratch("prefix");
    ASSERT_EQ(std::system(("cmake --install " + shell_quote(programs_build_dir()) + " --prefix " + shell_quote(prefix_) +
                           " >/dev/null").c_str()),
              0);
    env_ = "HOME=" + shell_quote(sb().scratch("")) + " PATH=" + shell_quote(prefix_ + "/bin") + ":\"$PATH\" ";
}

}  // namespace bb
