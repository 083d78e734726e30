// Cases that meet the recipes the way a user does: the programs and their
// files installed into a prefix in the sandbox's scratch folder.
#pragma once

#include <string>

#include "sandbox.hpp"

namespace bb {

class Installed : public BlackBox {
protected:
    // Installs the programs under test into prefix_; env_ then starts a
    // shell command with them first on PATH and HOME in the scratch folder.
    void install();

    std::string prefix_;
    std::string env_;
};

}  // namespace bb
