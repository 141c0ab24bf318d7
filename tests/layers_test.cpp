// The modules of common/ include one another one way only, in the order
// design.md's table gives them: each includes only modules below it, and
// exactly those its row names. An include that ran back up would make two
// modules that cannot be read, built or tested one without the other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string file_text(const fs::path &p)
{
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The names in backquotes in a table cell (`wrap`, `clock`); none for "none".
static std::set<std::string> backquoted(const std::string &cell)
{
    std::set<std::string> names;
    for (size_t at = 0; (at = cell.find('`', at)) != std::string::npos;) {
        size_t end = cell.find('`', at + 1);
        if (end == std::string::npos)
            break;
        names.insert(cell.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return names;
}

struct layer {
    std::string module;
    std::set<std::string> includes;
};

// design.md's table of common/'s modules, from the top down.
static std::vector<layer> layers_in_design()
{
    std::vector<layer> layers;
    std::istringstream lines(file_text(fs::path(SOURCE_DIR) / "docs/design.md"));
    bool in_table = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| module | holds | includes |", 0) == 0) {
            in_table = true;
            continue;
        }
        if (!in_table || line.rfind("|---", 0) == 0)
            continue;
        if (line.rfind("| `", 0) != 0)
            break;
        size_t name_end = line.find(".*`");
        std::string last = line.substr(line.rfind('|', line.size() - 2));
        layers.push_back(layer{line.substr(3, name_end - 3), backquoted(last)});
    }
    return layers;
}

// The modules of common/ a file includes, by their names ("clock" for
// #include "clock.h"), but its own header.
static std::set<std::string> included(const fs::path &file)
{
    std::set<std::string> names;
    std::istringstream lines(file_text(file));
    const std::string own = file.stem().string();
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#include \"", 0) != 0)
            continue;
        std::string header = line.substr(10, line.find('"', 10) - 10);
        std::string name = header.substr(0, header.rfind(".h"));
        if (name != own)
            names.insert(name);
    }
    return names;
}

TEST(Layers, CommonsModulesIncludeOnlyThoseBelowThemAsTheDesignSays)
{
    std::vector<layer> layers = layers_in_design();
    ASSERT_FALSE(layers.empty()) << "no table of modules in docs/design.md";
    std::map<std::string, size_t> rank;
    for (size_t i = 0; i < layers.size(); i++)
        rank[layers[i].module] = i;
    std::map<std::string, std::set<std::string>> found;
    for (const auto &entry : fs::directory_iterator(fs::path(SOURCE_DIR) / "common")) {
        const fs::path &p = entry.path();
        std::string module = p.stem().string();
        ASSERT_TRUE(rank.count(module))
            << "common/" << p.filename().string() << " is not in design.md's table of modules";
        for (const std::string &name : included(p)) {
            found[module].insert(name);
            ASSERT_TRUE(rank.count(name)) << p.filename().string() << " includes " << name
                                          << ".h, which design.md's table does not name";
            EXPECT_GT(rank[name], rank[module])
                << "common/" << p.filename().string() << " includes " << name
                << ".h, which stands above it: the includes run back up";
        }
    }
    for (const layer &l : layers)
        EXPECT_EQ(found[l.module], l.includes)
            << "design.md's row for " << l.module << " names other includes than its files make";
}
