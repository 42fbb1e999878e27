// Opening and closing the shared cache stores (see KXLSharedCache.h).
//
// A store file starts with the header line "qorhb-cache 1 <kind>\n". A new
// (empty) file gets the header; an existing file must carry the header of
// the expected kind, so a stray or foreign file at the cache path is
// refused rather than overwritten.
#include "KXL/KXLCache/KXLSharedCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace KXL {

namespace {

std::string header_of(const std::string& kind) {
    return "qorhb-cache 1 " + kind + "\n";
}

// Makes the directory that holds path (and its missing parents) with mode
// 0750. 0, or -1 with errno set.
int make_parent_directory(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return 0;
    const std::string dir = path.substr(0, slash);
    std::string::size_type pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string step = dir.substr(0, pos);
        if (::mkdir(step.c_str(), 0750) == 0 || errno == EEXIST)
            continue;
        return -1;
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

int write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Reads the header of an existing store; KXL_CACHE_OK when it is the
// expected one.
int check_header(int fd, const std::string& expected) {
    std::string got(expected.size(), '\0');
    std::size_t done = 0;
    while (done < got.size()) {
        const ssize_t n = ::pread(fd, &got[done], got.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return KXL_CACHE_IO_ERROR;
        if (n == 0)
            return KXL_CACHE_BAD_FORMAT;
        done += static_cast<std::size_t>(n);
    }
    return got == expected ? KXL_CACHE_OK : KXL_CACHE_BAD_FORMAT;
}

boost::intrusive_ptr<KXLVocCache>& voc_slot() {
    static boost::intrusive_ptr<KXLVocCache> cache;
    return cache;
}

boost::intrusive_ptr<KXLEnvCache>& env_slot() {
    static boost::intrusive_ptr<KXLEnvCache> cache;
    return cache;
}

}  // namespace

// Opens or creates the store file; on success fd is its descriptor.
int openCacheStore(const std::string& kind, const std::string& path, bool create, int& fd) {
    if (create && make_parent_directory(path) != 0)
        return KXL_CACHE_NO_DIRECTORY;
    const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
    fd = ::open(path.c_str(), flags, 0640);
    if (fd < 0)
        return KXL_CACHE_NO_FILE;
    const std::string header = header_of(kind);
    struct stat st;
    int rc = KXL_CACHE_OK;
    if (::fstat(fd, &st) != 0)
        rc = KXL_CACHE_IO_ERROR;
    else if (st.st_size == 0 && create)
        rc = write_all(fd, header) == 0 ? KXL_CACHE_OK : KXL_CACHE_IO_ERROR;
    else
        rc = check_header(fd, header);
    if (rc != KXL_CACHE_OK) {
        const int saved = errno;
        ::close(fd);
        fd = -1;
        errno = saved;
    }
    return rc;
}

KXLCacheStore::KXLCacheStore(std::string kind, std::string path, int fd)
    : m_kind(std::move(kind)), m_path(std::move(path)), m_fd(fd) {}

KXLCacheStore::~KXLCacheStore() {
    if (m_fd >= 0)
        ::close(m_fd);
}

int initVocCache(const std::string& path, bool create) {
    int fd = -1;
    const int rc = openCacheStore("vocabulary", path, create, fd);
    if (rc != KXL_CACHE_OK)
        return rc;
    voc_slot() = new KXLVocCache(path, fd);
    return KXL_CACHE_OK;
}

boost::intrusive_ptr<KXLVocCache> vocCache() {
    return voc_slot();
}

void finiVocCache() {
    voc_slot().reset();
}

int initEnvCache(const std::string& path, bool create) {
    int fd = -1;
    const int rc = openCacheStore("environment", path, create, fd);
    if (rc != KXL_CACHE_OK)
        return rc;
    env_slot() = new KXLEnvCache(path, fd);
    return KXL_CACHE_OK;
}

boost::shared_ptr<KXLEnv> KXLEnvCache::EnvValuesList::const_iterator::operator*() const {
    if (!m_env && !m_entry->data.isNull())
        m_env = boost::shared_ptr<KXLEnv>(new KXLEnv(*m_entry->data));
    return m_env;
}

boost::shared_ptr<const KXLEnv> KXLEnvCache::EnvValuesList::getEnv(const KXLEID& eid) const {
    const CorePointer* core = m_array.find(eid);
    if (core == nullptr || core->isNull())
        return boost::shared_ptr<const KXLEnv>();
    return boost::shared_ptr<const KXLEnv>(new KXLEnv(**core));
}

boost::intrusive_ptr<KXLEnvCache> envCache() {
    return env_slot();
}

void finiEnvCache() {
    env_slot().reset();
}

}  // namespace KXL
