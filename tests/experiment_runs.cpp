#include "experiment_runs.h"

#include <filesystem>
#include <sstream>

using namespace harness;

child run_as_printed(const std::string &command, spawn_options opt)
{
    // First, so that a BUILD_DIR of the caller's own is put after it and wins.
    opt.env.insert(opt.env.begin(), std::string("BUILD_DIR=") + BUILD_DIR);
    return spawn({"/bin/sh", "-c", "cd \"$0\" && exec " + command, SOURCE_DIR}, opt);
}

void remove_run_folders(const std::string &err)
{
    // "experiment: NAME's files go to FOLDER/", FOLDER relative to the
    // project's folder when it lies inside it.
    static const std::string said = "'s files go to ";
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(said);
        if (line.rfind("experiment: ", 0) != 0 || at == std::string::npos)
            continue;
        std::string named = line.substr(at + said.size());
        if (!named.empty() && named.back() == '/')
            named.pop_back();
        std::filesystem::path folder = named;
        if (folder.is_relative())
            folder = std::filesystem::path(SOURCE_DIR) / folder;
        if (folder.parent_path().filename() == "experiments")
            std::filesystem::remove_all(folder);
    }
}
