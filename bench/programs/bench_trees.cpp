// Makes the trees the packing benchmark packs, the same bytes on every
// machine (a fixed seed, nothing copied from the machine):
//
//   bench_trees small DIR [FILES]  text files of 1-8 KB, 50 to a directory
//                                  (default 100000 files in 2000 directories)
//   bench_trees share DIR [FILES]  a tree shaped like /usr/share: manual pages
//                                  (compressed, so they do not compress again),
//                                  documentation, translations, icons, data
//                                  tables, deep directories and links
//                                  (default 30000 files)
//   bench_trees large DIR [MIB]    three large files: a log, a database-like
//                                  file of records and a compressed blob
//                                  (default 256 MiB each)
//   bench_trees tiny DIR [FILES]   files of 1-64 bytes of text, 1,000 to a
//                                  directory (default 1000000 files)
//
// Prints what it made (files, bytes) on standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint64_t seed = 0x9E3779B97F4A7C15ull;
uint64_t Next() {
  seed ^= seed << 13;
  seed ^= seed >> 7;
  seed ^= seed << 17;
  return seed;
}
unsigned Below(unsigned n) { return unsigned(Next() % n); }

uint64_t files = 0, bytes = 0;

// Words of a vocabulary with a skewed use, as prose and code have.
std::vector<std::string> words;
void MakeWords() {
  const char* syllables[] = {"ka", "ro", "ti",  "sen", "mar", "lo", "qui", "den", "va", "str",
                             "in", "ex", "pre", "con", "al",  "or", "ium", "ent", "ly", "ed"};
  for (int i = 0; i < 4000; ++i) {
    std::string w;
    int n = 1 + Below(4);
    for (int k = 0; k < n; ++k) w += syllables[Below(20)];
    words.push_back(w);
  }
}
const std::string& Word() {
  // Small indices far more often: some words are everywhere.
  unsigned r = Below(4000);
  return words[(r * r) / 4000];
}

void Text(std::string* out, std::size_t size) {
  while (out->size() < size) {
    std::size_t line = 30 + Below(50), start = out->size();
    while (out->size() - start < line) {
      *out += Word();
      *out += ' ';
    }
    out->back() = '\n';
  }
  out->resize(size);
}

void Random(std::string* out, std::size_t size) {
  std::size_t at = out->size();
  out->resize(at + size);
  for (std::size_t i = 0; i < size; i += 8) {
    uint64_t v = Next();
    std::memcpy(&(*out)[at + i], &v, std::min<std::size_t>(8, size - i));
  }
}

void Put(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size()) || close(fd) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ++files;
  bytes += data.size();
}

void Dir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

void Small(const std::string& root, unsigned count) {
  Dir(root);
  const unsigned perDir = 50, dirs = (count + perDir - 1) / perDir;
  std::string data;
  for (unsigned d = 0; d < dirs; ++d) {
    std::string top = root + "/" + words[d / 40 + 1] + std::to_string(d / 40);
    Dir(top);
    std::string dir = top + "/" + words[d % 40 + 100] + std::to_string(d);
    Dir(dir);
    for (unsigned f = 0; f < perDir && d * perDir + f < count; ++f) {
      data.clear();
      Text(&data, 1024 + Below(7 * 1024));
      Put(dir + "/" + Word() + std::to_string(f) + ".txt", data);
    }
  }
}

void Tiny(const std::string& root, unsigned count) {
  Dir(root);
  std::string data;
  for (unsigned i = 0; i < count; ++i) {
    std::string dir = root + "/D" + std::to_string(i / 1000);
    if (i % 1000 == 0) Dir(dir);
    data.clear();
    Text(&data, 1 + Below(64));
    Put(dir + "/F" + std::to_string(i) + ".TXT", data);
  }
}

void Share(const std::string& root, unsigned count) {
  Dir(root);
  const char* parts[] = {"man", "doc", "locale", "icons", "data"};
  for (const char* p : parts) Dir(root + "/" + p);
  std::string data;
  for (unsigned i = 0; i < count; ++i) {
    unsigned kind = Below(100);
    data.clear();
    std::string dir;
    if (kind < 25) {  // manual pages, compressed: they do not pack smaller
      dir = root + "/man/man" + std::to_string(1 + i % 8);
      Random(&data, 800 + Below(6000));
    } else if (kind < 55) {  // documentation, some of it large
      dir = root + "/doc/" + words[i % 1500 + 10];
      Text(&data, Below(10) == 0 ? 20000 + Below(200000) : 300 + Below(4000));
    } else if (kind < 70) {  // translations: texts repeated in every language
      dir = root + "/locale/" + words[i % 60 + 200] + "/LC_MESSAGES";
      seed = 0x1234 + i % 400;
      Text(&data, 2000 + Below(30000));
      seed = 0x9E3779B97F4A7C15ull ^ i;
    } else if (kind < 88) {  // icons in deep directories: small and dense
      dir = root + "/icons/" + words[i % 12 + 300] + "/" + std::to_string(16 << (i % 5)) + "x" +
            std::to_string(16 << (i % 5)) + "/" + words[i % 9 + 400];
      Random(&data, 200 + Below(3000));
    } else {  // data tables: text with long repeats
      dir = root + "/data/" + words[i % 200 + 500];
      std::string line;
      Text(&line, 200);
      while (data.size() < 4000 + Below(60000)) data += line + std::to_string(Below(1000)) + "\n";
    }
    for (std::size_t at = root.size() + 1; at != std::string::npos; at = dir.find('/', at + 1))
      Dir(dir.substr(0, at));
    Dir(dir);
    std::string name = dir + "/" + Word() + std::to_string(i);
    Put(name, data);
    // Some names are links to a sibling, as alternatives and aliases are.
    if (i % 50 == 0 && symlink((Word() + std::to_string(i)).c_str(), (name + ".alias").c_str()) == 0) {
    }
  }
}

void Large(const std::string& root, unsigned mib) {
  Dir(root);
  const std::size_t size = std::size_t(mib) << 20;
  std::string data;
  data.reserve(size + 4096);
  // A log: lines of a few shapes with counters and times.
  while (data.size() < size) {
    data += "2027-01-04T13:" + std::to_string(10 + Below(50)) + ":" + std::to_string(10 + Below(50)) +
            " worker " + std::to_string(Below(64)) + " " + Word() + " " + Word() + " took " +
            std::to_string(Below(100000)) + " us\n";
  }
  data.resize(size);
  Put(root + "/service.log", data);
  // Records: fixed fields, half text, half numbers.
  data.clear();
  while (data.size() < size) {
    std::string rec = Word() + "|" + Word();
    rec.resize(48, ' ');
    data += rec;
    Random(&data, 16);
  }
  data.resize(size);
  Put(root + "/records.db", data);
  // A compressed blob: nothing to find.
  data.clear();
  Random(&data, size);
  Put(root + "/media.bin", data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s small|share|large|tiny DIR [COUNT]\n", argv[0]);
    return 2;
  }
  MakeWords();
  const std::string kind = argv[1], dir = argv[2];
  const long n = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
  if (kind == "small")
    Small(dir, n > 0 ? unsigned(n) : 100000);
  else if (kind == "share")
    Share(dir, n > 0 ? unsigned(n) : 30000);
  else if (kind == "large")
    Large(dir, n > 0 ? unsigned(n) : 256);
  else if (kind == "tiny")
    Tiny(dir, n > 0 ? unsigned(n) : 1000000);
  else
    return 2;
  std::printf("%llu files, %llu bytes\n", (unsigned long long)files, (unsigned long long)bytes);
  return 0;
}
