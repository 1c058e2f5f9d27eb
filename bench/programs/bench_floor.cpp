// The floor of an unpacking: creates the files of a tree with the same
// bytes, and nothing more, on the file system of DEST with THREADS threads.
// The tree is read into memory first (small files into one arena, large
// ones mapped and faulted in); only the creating is timed: the directories
// in the walk's order, each held open, then the files (and symbolic links)
// taken by the threads in the walk's order, each opened, written and
// closed beneath its held directory. No checksums, no staging, no modes or
// times beyond what creating a file sets.
//
//   bench_floor SRC DEST THREADS    # prints the milliseconds of the creating
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Entry {
  std::size_t dir;   // index of the parent in dirs
  std::string name;  // last component
  const char* data;  // the bytes (a file) or the target (a link)
  std::size_t size;
  bool link;
};

std::vector<std::string> dirs;     // relative paths, "" the top, parents first
std::vector<std::size_t> parents;  // of each directory, its parent's index
std::vector<Entry> entries;
std::vector<char*> arenas;

constexpr std::size_t kArena = 64 << 20;
constexpr off_t kMapFrom = 1 << 20;
char* arenaAt = nullptr;
std::size_t arenaLeft = 0;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_floor: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

char* Room(std::size_t n) {
  if (n > arenaLeft) {
    std::size_t size = n > kArena ? n : kArena;
    arenaAt = static_cast<char*>(std::malloc(size));
    if (arenaAt == nullptr) Die("memory");
    arenas.push_back(arenaAt);
    arenaLeft = size;
  }
  char* at = arenaAt;
  arenaAt += n;
  arenaLeft -= n;
  return at;
}

void Load(const std::string& src, std::size_t dir) {
  std::string path = dirs[dir].empty() ? src : src + "/" + dirs[dir];
  DIR* d = opendir(path.c_str());
  if (d == nullptr) Die(path);
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    std::string full = path + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) Die(full);
    if (S_ISDIR(st.st_mode)) {
      dirs.push_back(dirs[dir].empty() ? name : dirs[dir] + "/" + name);
      parents.push_back(dir);
      Load(src, dirs.size() - 1);
    } else if (S_ISLNK(st.st_mode)) {
      char* target = Room(std::size_t(st.st_size) + 1);
      ssize_t n = readlink(full.c_str(), target, std::size_t(st.st_size) + 1);
      if (n < 0) Die(full);
      target[n] = '\0';
      entries.push_back({dir, name, target, std::size_t(n), true});
    } else if (S_ISREG(st.st_mode)) {
      int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) Die(full);
      std::size_t size = std::size_t(st.st_size);
      char* data = nullptr;
      if (st.st_size >= kMapFrom) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (map == MAP_FAILED) Die(full);
        data = static_cast<char*>(map);
      } else {
        data = Room(size);
        for (std::size_t got = 0; got < size;) {
          ssize_t n = read(fd, data + got, size - got);
          if (n <= 0) Die(full);
          got += std::size_t(n);
        }
      }
      close(fd);
      entries.push_back({dir, name, data, size, false});
    }
  }
}

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SRC DEST THREADS\n", argv[0]);
    return 2;
  }
  const std::string src = argv[1], dest = argv[2];
  const int threads = std::atoi(argv[3]);
  if (threads < 1) return 2;
  dirs.push_back("");
  parents.push_back(0);
  Load(src, 0);
  // Every directory stays open while the files are made.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  double start = Now();
  std::vector<int> fds(dirs.size(), -1);
  if (mkdir(dest.c_str(), 0755) != 0 && errno != EEXIST) Die(dest);
  fds[0] = open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds[0] < 0) Die(dest);
  for (std::size_t i = 1; i < dirs.size(); ++i) {
    std::size_t slash = dirs[i].rfind('/'), parent = parents[i];
    const char* base = dirs[i].c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (mkdirat(fds[parent], base, 0755) != 0) Die(dirs[i]);
    fds[i] = openat(fds[parent], base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds[i] < 0) Die(dirs[i]);
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < entries.size();) {
      const Entry& e = entries[i];
      if (e.link) {
        if (symlinkat(e.data, fds[e.dir], e.name.c_str()) != 0) Die(e.name);
        continue;
      }
      int fd = openat(fds[e.dir], e.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) Die(e.name);
      for (std::size_t put = 0; put < e.size;) {
        ssize_t n = write(fd, e.data + put, e.size - put);
        if (n <= 0) Die(e.name);
        put += std::size_t(n);
      }
      close(fd);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  for (int fd : fds) close(fd);
  std::printf("%.0f\n", (Now() - start) * 1000);
  return 0;
}
