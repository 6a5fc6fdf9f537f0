// Block cache over a positional source: a short list searched by containment, guarded by one
// mutex; reads that miss run outside the lock so that threads fetch concurrently.
#include "io/IoBlockCache.h"

#include <iterator>
#include <list>
#include <mutex>
#include <optional>

namespace Kiv {

class IoBlockCache::Impl {
public:
    struct Entry {
        long long offset = 0;
        Block block;
    };

    std::shared_ptr<IoPositionalSource> source;
    std::size_t capacity = 0;
    std::mutex lock;
    std::list<Entry> entries; // most recently used first
    std::size_t held = 0;
    std::optional<long long> size;

    std::optional<Block> find(long long offset, std::size_t length)
    {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            const long long end = it->offset + static_cast<long long>(it->block.size);
            if (it->offset <= offset && offset + static_cast<long long>(length) <= end) {
                entries.splice(entries.begin(), entries, it);
                const auto skip = static_cast<std::size_t>(offset - it->offset);
                return Block{it->block.data + skip, length, it->block.owner};
            }
        }
        return std::nullopt;
    }

    // Evicted entries go to `dropped`, to be released after the lock: releasing a block may
    // wait for its owner's own lock (an interpreter's), which must never be waited for under ours.
    void keep(long long offset, const Block& block, std::list<Entry>& dropped)
    {
        if (block.size == 0 || block.size > capacity)
            return;
        entries.push_front(Entry{offset, block});
        held += block.size;
        while (held > capacity && !entries.empty()) {
            held -= entries.back().block.size;
            dropped.splice(dropped.begin(), entries, std::prev(entries.end()));
        }
    }
};

IoBlockCache::IoBlockCache(std::shared_ptr<IoPositionalSource> source, std::size_t capacityBytes)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->source = std::move(source);
    m_impl->capacity = capacityBytes;
}

IoBlockCache::~IoBlockCache() = default;

long long IoBlockCache::size()
{
    {
        std::lock_guard<std::mutex> hold(m_impl->lock);
        if (m_impl->size)
            return *m_impl->size;
    }
    const long long size = m_impl->source->size();
    std::lock_guard<std::mutex> hold(m_impl->lock);
    m_impl->size = size;
    return size;
}

IoPositionalSource::Block IoBlockCache::read(long long offset, std::size_t length)
{
    {
        std::lock_guard<std::mutex> hold(m_impl->lock);
        if (auto found = m_impl->find(offset, length))
            return *found;
    }
    Block block = m_impl->source->read(offset, length);
    std::list<Impl::Entry> dropped;
    {
        std::lock_guard<std::mutex> hold(m_impl->lock);
        m_impl->keep(offset, block, dropped);
    }
    return block;
}

double IoBlockCache::fileTime() { return m_impl->source->fileTime(); }

void IoBlockCache::clear()
{
    std::list<Impl::Entry> dropped;
    std::lock_guard<std::mutex> hold(m_impl->lock);
    dropped.swap(m_impl->entries); // declared before the lock: released after it
    m_impl->held = 0;
    m_impl->size.reset();
}

} // namespace Kiv
