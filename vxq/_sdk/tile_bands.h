// Full-width bands of frame lines shared by the tiles of one band. A tile narrower than its
// frame would otherwise read (or inflate) whole lines for its own columns: four times the bytes
// for a 512-wide tile of a 2048-wide raw frame, once per tile of the band.
#pragma once

#include "io/ByteVector.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>

namespace VxqPythonSupport {

class TileBands {
public:
    // Bands not in use are dropped, oldest first, once the bands kept hold more than this.
    explicit TileBands(std::size_t capacityBytes) : m_capacity(capacityBytes) {}

    // Copies bytes [columnOffset, columnOffset + tileStride) of each of the band's lines
    // (lines `bandStride` bytes long, `lines` of them) to `destination`, lines `tileStride`
    // apart. The first tile of a band reads it with `readBand(buffer)`; tiles asking meanwhile
    // wait for it. A band is dropped once `tiles` tiles have taken their columns from it.
    template <class ReadBand>
    void copyTile(std::uint32_t frame, long long firstLine, long long lines, long long bandStride,
                  long long columnOffset, long long tileStride, int tiles, std::uint8_t* destination,
                  ReadBand&& readBand)
    {
        const auto bandBytes = static_cast<std::size_t>(lines * bandStride);
        bool reads = false;
        std::shared_ptr<Band> band;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            band = find(frame, firstLine, lines);
            if (!band) {
                band = std::make_shared<Band>(Band{frame, firstLine, lines, bandBytes});
                m_bands.push_front(band);
                m_bytes += bandBytes;
                dropIdleBeyondCapacity();
                reads = true;
            } else {
                m_ready.wait(hold, [&] { return band->ready; });
            }
        }
        if (reads)
            fill(band, readBand);
        if (band->failure)
            std::rethrow_exception(band->failure);
        for (long long line = 0; line < lines; ++line)
            std::memcpy(destination + line * tileStride, band->bytes.data() + line * bandStride + columnOffset,
                        static_cast<std::size_t>(tileStride));
        std::lock_guard<std::mutex> hold(m_lock);
        if (++band->served >= tiles)
            retire(band);
    }

private:
    struct Band {
        std::uint32_t frame;
        long long firstLine;
        long long lines;
        std::size_t size;
        Kiv::ByteVector bytes; // allocated by the tile that reads the band, outside the lock
        int served = 0;
        bool ready = false;
        std::exception_ptr failure;
    };

    template <class ReadBand>
    void fill(const std::shared_ptr<Band>& band, ReadBand& readBand)
    {
        std::exception_ptr failure;
        try {
            band->bytes = spare(band->size);
            readBand(band->bytes.data());
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> hold(m_lock);
            band->failure = failure;
            band->ready = true;
            // The tiles waiting get the failure; a later one reads the band again.
            if (failure)
                drop(band);
        }
        m_ready.notify_all();
    }

    // A buffer of `size` bytes: one a retired band left, else a new one.
    Kiv::ByteVector spare(std::size_t size)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            for (auto it = m_spares.begin(); it != m_spares.end(); ++it)
                if (it->capacity() >= size) {
                    Kiv::ByteVector buffer = std::move(*it);
                    m_spareBytes -= buffer.capacity();
                    m_spares.erase(it);
                    buffer.resize(size);
                    return buffer;
                }
        }
        return Kiv::ByteVector(size);
    }

    // A band all its tiles took their columns from; its buffer serves a later band (fresh
    // memory would fault its pages in again) when no tile still holds it. Caller holds m_lock.
    void retire(const std::shared_ptr<Band>& band)
    {
        drop(band);
        // Tiles find bands only under the lock: a band the caller alone holds is no one else's.
        if (band.use_count() == 1 && m_spareBytes + band->bytes.capacity() <= m_capacity / 4) {
            m_spareBytes += band->bytes.capacity();
            m_spares.push_back(std::move(band->bytes));
        }
    }

    std::shared_ptr<Band> find(std::uint32_t frame, long long firstLine, long long lines) const
    {
        for (const auto& band : m_bands)
            if (band->frame == frame && band->firstLine == firstLine && band->lines == lines)
                return band;
        return nullptr;
    }

    void drop(const std::shared_ptr<Band>& band)
    {
        for (auto it = m_bands.begin(); it != m_bands.end(); ++it)
            if (*it == band) {
                m_bytes -= (*it)->size;
                m_bands.erase(it);
                return;
            }
    }

    // A band still being read stays: its tiles are on their way.
    void dropIdleBeyondCapacity()
    {
        for (auto it = m_bands.end(); m_bytes > m_capacity && it != m_bands.begin();) {
            --it;
            if ((*it)->ready) {
                m_bytes -= (*it)->size;
                it = m_bands.erase(it);
            }
        }
    }

    std::size_t m_capacity;
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::list<std::shared_ptr<Band>> m_bands; // the newest first
    std::size_t m_bytes = 0;
    std::list<Kiv::ByteVector> m_spares;
    std::size_t m_spareBytes = 0;
};

} // namespace VxqPythonSupport
