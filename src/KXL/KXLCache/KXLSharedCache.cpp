// The shared cache stores (see KXLSharedCache.h).
//
// A store file starts with the header line "qorhb-cache 1 <kind>\n". A new
// (empty) file gets the header; an existing file must carry the header of
// the expected kind, so a stray or foreign file at the cache path is
// refused rather than overwritten. The entries follow the header, each two
// 32-bit lengths (key, value) in host order and the bytes.
#include "KXLCache/KXLSharedCache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "KXLCore/KXLWriteAll.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLVocabulary.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLCore/vLog.h"

namespace KXL {

namespace {

// Keeps vocabularies and environments in store files that processes share, and serves reads from
// in-memory snapshots. KXLCacheStore does the common work: update lets a change edit a copy of the
// entries and replaces the whole file by rename, and snapshot rereads the file when its device or
// inode differs. The vocabulary cache keys serialized vocabularies by a digest; the environment
// cache stores a raw core record followed by configuration text. Writers hold a lock file for the
// whole update, and a mutex guards the current snapshot. Each process reaches its caches through
// two static slots.
std::atomic<int> g_lockWaitMs{2000};

// Entries start right behind this line, at offset 25 for the kind vocabulary (14 + 10 + 1) and 26
// for environment. The newline ends the kind, so one kind cannot pass as the beginning of a longer
// one.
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
        // For /a/b/store the steps are /a and /a/b: searching from pos + 1 skips a leading slash,
        // and npos makes the last step the whole directory.
        pos = dir.find('/', pos + 1);
        const std::string step = dir.substr(0, pos);
        if (::mkdir(step.c_str(), 0750) == 0 || errno == EEXIST)
            continue;
        return -1;
    }
    // mkdir reports EEXIST for a plain file of that name too, so the last step is checked to be a
    // directory.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

// The whole file behind fd; false on a read error.
bool read_all(int fd, std::string& out) {
    out.clear();
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// Reads the header of an existing store; KXL_CACHE_OK when it is the
// expected one.
int check_header(int fd, const std::string& expected) {
    // Reads just as many bytes as the header has, whatever the size of the store. A file that ends
    // earlier, an empty one included, is KXL_CACHE_BAD_FORMAT and not an I/O error.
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

void append_u32(std::string& out, std::uint32_t value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// An entry takes 8 bytes plus its key and value: a key of 2 bytes and a value of 3 make 13. decode
// relies on both lengths coming first, so the two must change together.
std::string encode(const std::string& header, const KXLCacheStore::Entries& entries) {
    std::string out = header;
    for (const auto& entry : entries) {
        append_u32(out, static_cast<std::uint32_t>(entry.first.size()));
        append_u32(out, static_cast<std::uint32_t>(entry.second.size()));
        out += entry.first;
        out += entry.second;
    }
    return out;
}

// The entries after the header; false when the bytes are not a whole store.
bool decode(const std::string& bytes, std::size_t offset, KXLCacheStore::Entries& out) {
    // A header without entries skips the loop and counts as a whole, empty store.
    while (offset < bytes.size()) {
        std::uint32_t lengths[2];
        if (bytes.size() - offset < sizeof lengths)
            return false;
        std::memcpy(lengths, bytes.data() + offset, sizeof lengths);
        offset += sizeof lengths;
        // Compared with the bytes left, so that substr cannot cut an entry short unnoticed. The
        // first length is widened before the addition; in 32 bits, 4294967295 + 1 would wrap to 0.
        if (bytes.size() - offset < static_cast<std::size_t>(lengths[0]) + lengths[1])
            return false;
        std::string key = bytes.substr(offset, lengths[0]);
        offset += lengths[0];
        out[std::move(key)] = bytes.substr(offset, lengths[1]);
        offset += lengths[1];
    }
    return true;
}

// The writers' lock, held for one update; released on every path (and by
// the kernel when the process dies).
class WriterLock {
public:
    // The lock lies on a file beside the store because update replaces the store by rename: a lock
    // on the store itself would stay with the old inode while the next writer locked the new one.
    // flock belongs to the open file, and each WriterLock opens its own, so threads of one process
    // exclude each other too.
    explicit WriterLock(const std::string& path) {
        m_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (m_fd < 0)
            return;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lockWaitMs.load());
        // Tries without blocking and sleeps in between, so the wait has an end. With a wait of 0
        // milliseconds the lock is tried once.
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                // Taken before close, which may change errno. It tells a lock held elsewhere from
                // a failure of flock itself.
                m_busy = errno == EWOULDBLOCK;
                ::close(m_fd);
                m_fd = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    ~WriterLock() {
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_UN);
            ::close(m_fd);
        }
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    bool held() const { return m_fd >= 0; }
    bool busy() const { return m_busy; }

private:
    int m_fd = -1;
    bool m_busy = false;
};

// A static inside the function is built at first use, so the slot exists whenever it is asked for.
// The pointer has no lock of its own: init and fini must not run while another thread asks for the
// cache.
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
    // An empty file gets its header only with create; otherwise check_header finds no bytes and
    // answers KXL_CACHE_BAD_FORMAT.
    if (::fstat(fd, &st) != 0)
        rc = KXL_CACHE_IO_ERROR;
    else if (st.st_size == 0 && create)
        rc = writeAll(fd, header) == 0 ? KXL_CACHE_OK : KXL_CACHE_IO_ERROR;
    else
        rc = check_header(fd, header);
    if (rc != KXL_CACHE_OK) {
        // close may change errno, and the caller should see the value from the step that failed.
        const int saved = errno;
        ::close(fd);
        fd = -1;
        errno = saved;
    }
    return rc;
}

// --- the store ------------------------------------------------------------------------

KXLCacheStore::Snapshot::~Snapshot() {
    if (fd >= 0)
        ::close(fd);
}

KXLCacheStore::KXLCacheStore(std::string kind, std::string path, int fd)
    : m_kind(std::move(kind)), m_path(std::move(path)) {
    // The descriptor opened (and checked) the store; the first snapshot
    // keeps it.
    boost::intrusive_ptr<Snapshot> first(new Snapshot);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        // Kept so that the next snapshot call can tell that the path still leads to this file and
        // need not read it again.
        first->dev = st.st_dev;
        first->ino = st.st_ino;
        std::string bytes;
        const std::string header = header_of(m_kind);
        if (read_all(fd, bytes) && bytes.compare(0, header.size(), header) == 0)
            decode(bytes, header.size(), first->entries);
    }
    first->fd = fd;
    m_snapshot = first;
}

KXLCacheStore::~KXLCacheStore() = default;

void KXLCacheStore::setLockWait(int milliseconds) {
    g_lockWaitMs = milliseconds;
}

// The caller holds m_mutex, as snapshot does. update puts each new state into a new file, so the
// same device and inode mean the same entries. That holds because a snapshot keeps its descriptor
// open: until it is closed, the system cannot give the inode number to another file. When the
// store cannot be read, the last snapshot stays the answer.
KXLCacheStore::SnapshotSP KXLCacheStore::readLocked(bool force) const {
    struct stat st;
    if (::stat(m_path.c_str(), &st) != 0)
        return m_snapshot;  // the store went away: keep the last state
    if (!force && m_snapshot && m_snapshot->dev == st.st_dev && m_snapshot->ino == st.st_ino)
        return m_snapshot;
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return m_snapshot;
    boost::intrusive_ptr<Snapshot> next(new Snapshot);
    next->fd = fd;
    std::string bytes;
    const std::string header = header_of(m_kind);
    // Asks the open file again, since the path may have got a new file between stat and open: the
    // identity kept must be that of the bytes read.
    if (::fstat(fd, &st) != 0 || !read_all(fd, bytes) ||
        bytes.compare(0, header.size(), header) != 0 ||
        !decode(bytes, header.size(), next->entries))
        return m_snapshot;  // not a whole store of ours: keep the last state
    next->dev = st.st_dev;
    next->ino = st.st_ino;
    m_snapshot = next;
    return m_snapshot;
}

KXLCacheStore::SnapshotSP KXLCacheStore::snapshot() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return readLocked(false);
}

// Runs change on a copy of the entries and publishes the result. Any code but 0,
// KXL_CACHE_UNCHANGED included, is returned as it is and the file stays untouched. change must not
// update the same store: the inner WriterLock would wait for the outer one until its time is up
// and yield KXL_CACHE_BUSY.
int KXLCacheStore::update(const Change& change) {
    WriterLock lock(m_path);
    if (!lock.held()) {
        KXCP_ERROR() << "cannot lock the " << m_kind << " cache " << m_path << " for writing."
                     << " error is '%m'." << std::endl;
        return lock.busy() ? KXL_CACHE_BUSY : KXL_CACHE_IO_ERROR;
    }
    // Taken under the writers' lock: a copy from before it could miss another process's update and
    // overwrite it.
    Entries entries = snapshot()->entries;
    const int rc = change(entries);
    if (rc != 0)
        return rc;

    // Write the new state whole beside the store, then publish it.
    const std::string temporary = m_path + ".new." + std::to_string(::getpid());
    // The file lies in the store's own directory, so rename stays within one file system and
    // replaces the store in one step: a reader opens the old file or the new one. O_TRUNC drops
    // what an earlier process with the same ID may have left.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
        KXCP_ERROR() << "cannot create " << temporary << "."
                     << " error is '%m'." << std::endl;
        return KXL_CACHE_IO_ERROR;
    }
    // The written file, kept open, is this process's next snapshot: no
    // need to read back what was just written.
    boost::intrusive_ptr<Snapshot> next(new Snapshot);
    next->fd = fd;
    const std::string bytes = encode(header_of(m_kind), entries);
    struct stat st;
    if (writeAll(fd, bytes) != 0 || ::fstat(fd, &st) != 0 ||
        ::rename(temporary.c_str(), m_path.c_str()) != 0) {
        KXCP_ERROR() << "cannot write the " << m_kind << " cache " << m_path << "."
                     << " error is '%m'." << std::endl;
        ::unlink(temporary.c_str());
        return KXL_CACHE_IO_ERROR;
    }
    // rename keeps the inode, so these values, read before it, are what stat now gives for the
    // store path, and readLocked takes this snapshot as current.
    next->dev = st.st_dev;
    next->ino = st.st_ino;
    next->entries = std::move(entries);
    // Taken just for the swap, so readers in this process are not held up while the file is
    // written.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_snapshot = next;
    return 0;
}

// --- vocabularies ------------------------------------------------------------------

namespace {

KXLMessage* new_message() {
    KXLMsgFactorySP factory = KXLMessage::getFactory();
    return factory ? factory->createNew() : nullptr;
}

std::string element_name(int id) {
    return getStringByElemIdDefault(id);
}

// The text of the child element with that ID ("" when it has none).
std::string child_text(const KXLMessageIterator& it, int id) {
    std::string out;
    if (it.getValue(out, id) != 0)
        out.clear();
    return out;
}

}  // namespace

// Copies what it needs out of message, which get destroys afterwards. The result of read is not
// reported; a null or unreadable message leaves the ID unset, and get tests for that.
KXLVocPrototype::KXLVocPrototype(const KXLMessage* message) {
    if (message == nullptr)
        return;
    KXLIteratorPtr it(message->newIterator());
    if (it)
        read(*it);
}

KXLVocPrototype::~KXLVocPrototype() = default;

// Works on a clone, so the caller's iterator keeps its position. Members change only once a name
// and a serialized text have been found: -1 leaves the object as it was.
int KXLVocPrototype::read(const KXLMessageIterator& at) {
    KXLIteratorPtr it(at.clone(false));
    if (!it)
        return -1;
    const std::string name = child_text(*it, elem::name);
    if (name.empty())
        return -1;
    // The text, the version and the category are taken before the iterator goes down to the
    // parameters, because they belong to the vocabulary element itself.
    char* text = it->serializeFromChild();
    if (text == nullptr)
        return -1;
    m_text = text;
    ::free(text);
    m_id = KXLVocID(name.c_str(), child_text(*it, elem::version));
    m_category = child_text(*it, elem::category);
    m_parameters.clear();

    // Parameters lie under "parameters" or right under the vocabulary.
    it->seekChild(elem::parameters);
    if (it->seekChild(elem::param) != 0)
        return 0;
    const std::string categoryName = element_name(elem::voc_type);
    const std::string dataName = element_name(elem::data);
    do {
        Parameter parameter;
        parameter.name = child_text(*it, elem::name);
        auto_destroy<KXLMessage> copy(new_message());
        // continue in a do-while goes to the condition, so a parameter that cannot be copied is
        // left out and the next one is tried.
        if (!copy.get() || copy->create(element_name(elem::param).c_str()) != 0)
            continue;
        KXLIteratorPtr to(copy->newIterator());
        KXLIteratorPtr child(it->clone(false));
        bool seenData = false;
        bool seenCategory = false;
        for (int rc = child->seekChild(); rc == 0; rc = child->seekNext()) {
            const std::string tag = child->getName();
            // Position decides: the first voc_type ahead of any data is the parameter's category,
            // while a later one is copied like other children. For name, voc_type, data, voc_type,
            // the first goes to parameter.category and the last into the element text.
            if (tag == categoryName && !seenData && !seenCategory) {
                // The parameter's own category: kept apart from its subtree.
                seenCategory = true;
                child->getValue(parameter.category, std::string());
                continue;
            }
            if (tag == dataName)
                seenData = true;
            if (tag != "text")
                to->copyToChild(child.get());
        }
        char* element = to->serializeFromChild();
        if (element != nullptr) {
            parameter.element = element;
            ::free(element);
        }
        m_parameters.push_back(std::move(parameter));
    } while (it->seekNext(elem::param) == 0);
    return 0;
}

// Parses the stored element into a message of its own that lives as long as the returned iterator.
// The result is null when no parameter has the name or its text cannot be parsed; of several with
// one name, the first counts.
std::shared_ptr<KXLMessageIterator> KXLVocPrototype::readParameter(const std::string& name) const {
    for (const Parameter& parameter : m_parameters) {
        if (parameter.name != name)
            continue;
        auto_destroy<KXLMessage> message(new_message());
        if (!message.get() || message->fromText(parameter.element) != 0)
            return nullptr;
        KXLMessageIterator* it = message->newIterator();
        if (it == nullptr)
            return nullptr;
        KXLMessage* owned = message.release();
        // The iterator works on the message, so the deleter frees the iterator first and the
        // message second.
        return std::shared_ptr<KXLMessageIterator>(it, [owned](KXLMessageIterator* p) {
            delete p;
            owned->destroy();
        });
    }
    return nullptr;
}

std::string KXLVocPrototype::parameterCategory(const std::string& name) const {
    for (const Parameter& parameter : m_parameters)
        if (parameter.name == name)
            return parameter.category;
    return std::string();
}

std::vector<std::string> KXLVocPrototype::readCategory(const std::string& category) const {
    std::vector<std::string> names;
    for (const Parameter& parameter : m_parameters)
        if (parameter.category == category)
            names.push_back(parameter.name);
    return names;
}

std::string KXLVocPrototype::toText() const {
    return m_text;
}

int KXLVocPrototype::Reader::operator()(const KXLMessageIterator& it,
                                        KXLVocPrototype& value) const {
    return value.read(it);
}

std::string KXLVocBasic::generateID(const KXLVocID& id) {
    return generateID(id.name().c_str(), id.version().c_str());
}

// The key is the digest's raw bytes and not hex text, so it can contain zero bytes and has to be
// handled with its length. An empty string reports a digest that failed or is not kKeySize bytes
// long.
std::string KXLVocBasic::generateID(const std::string& name, const std::string& version) {
    std::string text = name;
    text += '\0';  // ("ab", "c") and ("a", "bc") stay apart
    text += version;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1 ||
        size != kKeySize)
        return std::string();
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string KXLVocCache::key(const std::string& name, const std::string& version) {
    return KXLVocBasic::generateID(name, version);
}

int KXLVocCache::insert(const KXLVocID& id, const std::string& text) {
    return insertAll({{id, text}});
}

// All pairs share one update and so one rewrite of the file, where separate insert calls could
// rewrite it each time. When nothing differs, KXL_CACHE_UNCHANGED reaches the caller, unlike in
// remove.
int KXLVocCache::insertAll(const std::vector<std::pair<KXLVocID, std::string>>& vocabularies) {
    return update([&vocabularies](Entries& entries) {
        bool changed = false;
        for (const auto& v : vocabularies) {
            std::string& slot = entries[key(v.first.name().c_str(), v.first.version().c_str())];
            if (slot == v.second)
                continue;
            slot = v.second;
            changed = true;
        }
        return changed ? 0 : static_cast<int>(KXL_CACHE_UNCHANGED);
    });
}

int KXLVocCache::remove(const std::string& name, const std::string& version) {
    const int rc = update([&](Entries& entries) {
        return entries.erase(key(name, version)) != 0 ? 0 : static_cast<int>(KXL_CACHE_UNCHANGED);
    });
    // Removing what is not there counts as success; the code has done its work by keeping update
    // from rewriting the file.
    return rc == KXL_CACHE_UNCHANGED ? 0 : rc;
}

bool KXLVocCache::find(const KXLVocID& id, std::string& text) const {
    // Holding snap keeps the entries alive during the search, even if another thread publishes a
    // new state meanwhile.
    SnapshotSP snap = snapshot();
    auto found = snap->entries.find(key(id.name().c_str(), id.version().c_str()));
    if (found == snap->entries.end())
        return false;
    text = found->second;
    return true;
}

boost::intrusive_ptr<KXLVocPrototype> KXLVocCache::get(const KXLVocID& id) const {
    std::string text;
    if (!find(id, text))
        return nullptr;
    auto_destroy<KXLMessage> message(new_message());
    if (!message.get() || message->fromText(text) != 0)
        return nullptr;
    boost::intrusive_ptr<KXLVocPrototype> vocabulary(new KXLVocPrototype(message.get()));
    // A key names its vocabulary only as far as the digest does: a stored
    // vocabulary of another ID is no answer.
    if (vocabulary->getVocID().name().empty() || !(vocabulary->getVocID() == id))
        return nullptr;
    return vocabulary;
}

// --- environments ------------------------------------------------------------------

namespace {

// The memory of one environment list: the array, then the core records it
// points to, and the configuration texts beside them.
class EnvMemory : public KXLRefCounter {
public:
    typedef KXLEnvCache::EnvValuesList::Array Array;

    // One block holds the array at its start and the cores from the next aligned offset on.
    // capacity counts the entries skipped below as too short as well, so it is an upper bound.
    explicit EnvMemory(const KXLCacheStore::Entries& entries) {
        const auto capacity = static_cast<Array::size_type>(entries.size());
        const std::size_t head = align(Array::bytesFor(capacity));
        const std::size_t bytes = head + entries.size() * sizeof(KXLEnvCore);
        // Rounds up to whole units: 100 bytes in units of 32 give 100 / 32 + 1 = 4. Allocating
        // max_align_t provides the alignment for the array and the cores.
        m_bytes.reset(new std::max_align_t[bytes / sizeof(std::max_align_t) + 1]);
        char* base = reinterpret_cast<char*>(m_bytes.get());
        m_array = new (base) Array;
        m_array->init(capacity);
        m_cores = reinterpret_cast<KXLEnvCore*>(base + head);
        m_configs.reserve(entries.size());
        std::size_t n = 0;
        for (const auto& entry : entries) {
            if (entry.second.size() < sizeof(KXLEnvCore))
                continue;
            KXLEnvCore* core = new (&m_cores[n]) KXLEnvCore;
            std::memcpy(static_cast<void*>(core), entry.second.data(), sizeof(KXLEnvCore));
            m_configs.push_back(entry.second.substr(sizeof(KXLEnvCore)));
            if (m_array->insert(core->eid, KXLEnvCache::EnvValuesList::CorePointer()) != 0)
                continue;
            m_array->find(core->eid)->set(core);
            ++n;
        }
    }

    const Array& array() const { return *m_array; }
    const std::string& configOf(const KXLEnvCore* core) const {
        static const std::string none;
        const std::ptrdiff_t index = core - m_cores;
        if (index < 0 || static_cast<std::size_t>(index) >= m_configs.size())
            return none;
        return m_configs[static_cast<std::size_t>(index)];
    }

private:
    // Rounds n up to a multiple of the alignment: with 16, 40 becomes (40 + 15) / 16 * 16 = 48,
    // and 48 stays 48.
    static std::size_t align(std::size_t n) {
        return (n + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
               alignof(std::max_align_t);
    }

    std::unique_ptr<std::max_align_t[]> m_bytes;
    Array* m_array = nullptr;
    KXLEnvCore* m_cores = nullptr;
    std::vector<std::string> m_configs;
};

class StoreEnvList : public KXLEnvCache::EnvValuesList {
public:
    explicit StoreEnvList(const boost::intrusive_ptr<EnvMemory>& memory)
        : EnvValuesList(memory->array(), memory), m_memory(memory.get()) {}

protected:
    const std::string& configText(const KXLEnvCore* core) const override {
        return m_memory->configOf(core);
    }

private:
    const EnvMemory* m_memory;  // kept alive by the base
};

// Serves as the key in the file alone: write and EnvMemory take the ID from the core record and do
// not read it back from here.
std::string eid_key(const KXLEID& eid) {
    return std::string(reinterpret_cast<const char*>(&eid), sizeof eid);
}

}  // namespace

const std::string& KXLEnvCache::EnvValuesList::configText(const KXLEnvCore* core) const {
    (void)core;
    static const std::string none;
    return none;
}

// core must be the list's own record and not a copy, because StoreEnvList finds the text by the
// record's address. A configuration that cannot be parsed still gives an environment, with a
// default KXLEnvConfig.
boost::shared_ptr<KXLEnv> KXLEnvCache::EnvValuesList::makeEnv(const KXLEnvCore& core) const {
    const std::string& text = configText(&core);
    if (text.empty())
        return boost::shared_ptr<KXLEnv>(new KXLEnv(core));
    KXLEnvConfig config;
    KXLMessage* message = new_message();
    if (message != nullptr && message->fromText(text) == 0) {
        KXLIteratorPtr it(message->newIterator());
        if (it)
            config = KXLEnvConfig(*it);
    }
    if (message != nullptr)
        message->destroy();
    boost::shared_ptr<KXLEnv> env(new KXLEnv(core.eid, config));
    env->setParentEID(core.parent);
    env->setType(core.type);
    env->setStatus(KXLEnvStatus(core.state, core.transition));
    return env;
}

boost::shared_ptr<KXLEnv> KXLEnvCache::EnvValuesList::const_iterator::operator*() const {
    // Built at the first dereference and kept, so that repeated use does not parse the
    // configuration again.
    if (!m_env && !m_entry->data.isNull())
        m_env = m_list != nullptr ? m_list->makeEnv(*m_entry->data)
                                  : boost::shared_ptr<KXLEnv>(new KXLEnv(*m_entry->data));
    return m_env;
}

boost::shared_ptr<const KXLEnv> KXLEnvCache::EnvValuesList::getEnv(const KXLEID& eid) const {
    const CorePointer* core = m_array.find(eid);
    if (core == nullptr || core->isNull())
        return boost::shared_ptr<const KXLEnv>();
    return makeEnv(**core);
}

// Returns the pinned list if there is one, else a list that is reused until the snapshot changes.
// An empty store gives a null pointer and not an empty list, so callers must test for it.
boost::intrusive_ptr<KXLEnvCache::EnvValuesList> KXLEnvCache::getEnvList() const {
    if (m_isPinned)
        return m_pinned;
    // What this process deferred is part of what it reads.
    const_cast<KXLEnvCache*>(this)->flush();
    SnapshotSP snap = snapshot();
    std::lock_guard<std::mutex> guard(m_listMutex);
    // Comparing pointers is enough: readLocked returns the same snapshot while the file is the
    // same, and m_listSnapshot keeps the old one alive, so its address cannot be reused.
    if (snap != m_listSnapshot) {
        m_listSnapshot = snap;
        m_envList.reset();
        if (!snap->entries.empty()) {
            boost::intrusive_ptr<EnvMemory> memory(new EnvMemory(snap->entries));
            m_envList = new StoreEnvList(memory);
        }
    }
    return m_envList;
}

void KXLEnvCache::setEnvList(boost::intrusive_ptr<EnvValuesList> list) {
    // Read before the move, which leaves list null. Setting a null list ends the pinning.
    m_isPinned = static_cast<bool>(list);
    m_pinned = std::move(list);
}

KXLEnvCache::Record KXLEnvCache::recordOf(const KXLEnv& env) {
    Record record;
    record.core.eid = env.getEID();
    record.core.parent = env.getParentEID();
    record.core.type = env.getType();
    record.core.state = env.getStatus().getState();
    record.core.transition = env.getStatus().getTransition();
    const KXLMessageIterator* config = env.getConfig().iterator();
    // Without a message the text stays empty, and makeEnv then builds the environment from the
    // core alone.
    if (config != nullptr && config->getMessage() != nullptr) {
        char* text = config->serializeFromChild();
        if (text != nullptr) {
            record.config = text;
            ::free(text);
        }
    }
    return record;
}

void KXLEnvCache::defer(Transaction transaction) {
    std::lock_guard<std::mutex> guard(m_deferMutex);
    m_deferred.push_back(std::move(transaction));
}

int KXLEnvCache::flush() {
    // The queue is taken out under the mutex but run without it, so defer need not wait for the
    // file. The transactions are not queued again after a failed write.
    std::vector<Transaction> queued;
    {
        std::lock_guard<std::mutex> guard(m_deferMutex);
        if (m_deferred.empty())
            return 0;
        queued.swap(m_deferred);
    }
    // The queued transactions run in order on the same records and cost one file write. Results of
    // unchanged, 0, unchanged make the batch count as changed; any other code stops it, and none
    // of its changes is written.
    const int rc = write([&queued](Records& records) {
        bool changed = false;
        for (const Transaction& transaction : queued) {
            const int step = transaction(records);
            if (step != 0 && step != KXL_CACHE_UNCHANGED)
                return step;
            changed = changed || step == 0;
        }
        return changed ? 0 : static_cast<int>(KXL_CACHE_UNCHANGED);
    });
    if (rc == KXL_CACHE_UNCHANGED)
        return 0;
    if (rc != 0)
        KXCP_ERROR() << "deferred writes of the environment cache " << path() << " failed."
                     << " return code is " << rc << std::endl;
    return rc;
}

int KXLEnvCache::apply(const Transaction& transaction) {
    // Changes deferred earlier go first, so this transaction sees them and is not overwritten by
    // them later.
    flush();
    return write(transaction);
}

// An entry's value is the bytes of KXLEnvCore followed by the configuration text. The core is
// copied raw, so existing stores fit only the layout they were written with; the length check
// notices values that are too short, not ones laid out differently.
int KXLEnvCache::write(const Transaction& transaction) {
    return update([&transaction](Entries& entries) {
        Records records;
        for (const auto& entry : entries) {
            if (entry.second.size() < sizeof(KXLEnvCore))
                continue;
            Record record;
            std::memcpy(static_cast<void*>(&record.core), entry.second.data(), sizeof(KXLEnvCore));
            record.config = entry.second.substr(sizeof(KXLEnvCore));
            records.emplace(record.core.eid, std::move(record));
        }
        const int rc = transaction(records);
        if (rc != 0)
            return rc;
        // Rebuilt from the records alone, so values too short to hold a core disappear with the
        // next successful write.
        entries.clear();
        for (const auto& entry : records) {
            std::string value(reinterpret_cast<const char*>(&entry.second.core),
                              sizeof(KXLEnvCore));
            value += entry.second.config;
            entries.emplace(eid_key(entry.first), std::move(value));
        }
        return 0;
    });
}

// Replaces a record with the same ID. The transaction returns 0 even for an equal record, so the
// file is rewritten in that case too.
int KXLEnvCache::insert(const KXLEnv& env) {
    Record record = recordOf(env);
    return apply([&record](Records& records) {
        records[record.core.eid] = record;
        return 0;
    });
}

int KXLEnvCache::remove(const KXLEID& eid) {
    const int rc = apply([&eid](Records& records) {
        return records.erase(eid) != 0 ? 0 : static_cast<int>(KXL_CACHE_UNCHANGED);
    });
    return rc == KXL_CACHE_UNCHANGED ? 0 : rc;
}

// --- the process's stores --------------------------------------------------------------

int initVocCache(const std::string& path, bool create) {
    int fd = -1;
    const int rc = openCacheStore("vocabulary", path, create, fd);
    if (rc != KXL_CACHE_OK)
        return rc;
    // Reached only with an opened store, so a failure leaves the former cache in the slot. The new
    // cache takes over fd; a former one lives on for those who still hold a pointer to it.
    voc_slot() = new KXLVocCache(path, fd);
    return KXL_CACHE_OK;
}

boost::intrusive_ptr<KXLVocCache> vocCache() {
    return voc_slot();
}

// Drops the slot's reference; the cache lasts until the last holder lets go of it.
void finiVocCache() {
    voc_slot().reset();
}

// Works like initVocCache, but with another kind in the header: a vocabulary store at this path is
// refused with KXL_CACHE_BAD_FORMAT.
int initEnvCache(const std::string& path, bool create) {
    int fd = -1;
    const int rc = openCacheStore("environment", path, create, fd);
    if (rc != KXL_CACHE_OK)
        return rc;
    env_slot() = new KXLEnvCache(path, fd);
    return KXL_CACHE_OK;
}

boost::intrusive_ptr<KXLEnvCache> envCache() {
    return env_slot();
}

void finiEnvCache() {
    env_slot().reset();
}

}  // namespace KXL
