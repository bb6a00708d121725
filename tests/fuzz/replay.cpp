// replay.cpp: runs a fuzz target over files or directories of inputs, so the
// checked-in corpora are regression tests in every build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static bool RunFile(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> data;
    int c;
    while ((c = fgetc(f)) != EOF) {
        data.push_back(static_cast<uint8_t>(c));
    }
    fclose(f);
    // An exact-size copy, so reading one byte too far trips the sanitizer.
    uint8_t *copy = static_cast<uint8_t *>(malloc(data.empty() ? 1 : data.size()));
    std::copy(data.begin(), data.end(), copy);
    LLVMFuzzerTestOneInput(copy, data.size());
    free(copy);
    return true;
}

int main(int argc, char **argv)
{
    int count = 0;
    for (int i = 1; i < argc; i++) {
        struct stat info;
        if (stat(argv[i], &info) == 0 && S_ISDIR(info.st_mode)) {
            DIR *dir = opendir(argv[i]);
            while (struct dirent *entry = dir != nullptr ? readdir(dir) : nullptr) {
                if (entry->d_name[0] == '.') {
                    continue;
                }
                count += RunFile(std::string(argv[i]) + "/" + entry->d_name);
            }
            if (dir != nullptr) {
                closedir(dir);
            }
        } else if (!RunFile(argv[i])) {
            return 1;
        }
    }
    printf("%d inputs replayed\n", count);
    return 0;
}
