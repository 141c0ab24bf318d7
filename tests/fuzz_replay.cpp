// Replays the fuzz corpus (each file one input) through the line reader's
// fuzz checks, so that every build guards against what fuzzing found.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char *argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_replay CORPUS_DIR\n");
        return 2;
    }
    DIR *d = opendir(argv[1]);
    if (!d) {
        perror(argv[1]);
        return 2;
    }
    int replayed = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string(argv[1]) + "/" + e->d_name, std::ios::binary);
        std::stringstream bytes;
        bytes << f.rdbuf();
        std::string input = bytes.str();
        LLVMFuzzerTestOneInput((const uint8_t *)input.data(), input.size());
        replayed++;
    }
    closedir(d);
    printf("replayed %d inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
