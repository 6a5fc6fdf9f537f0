// Files kept elsewhere, for the public Python API: a positional source that calls a Python
// object (vxq._remote.RemoteSource) and takes the interpreter lock only around each call, and
// the devices over it, one per pooled reader, sharing one block cache.
#pragma once

#include <Python.h>

#include "api/IoImageFile.h"
#include "io/IoBlockCache.h"
#include "io/IoPositionalDevice.h"
#include "io/IoPositionalSource.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace VxqPythonSupport {

// Blocks of one file kept for all its pooled readers: its chunk map, metadata, headers and
// the frames read last.
constexpr std::size_t RemoteCacheBytes = std::size_t{64} << 20;
// A manifest's frame file is opened for one frame at a time.
constexpr std::size_t FrameFileCacheBytes = std::size_t{16} << 20;

class InterpreterLock {
public:
    InterpreterLock() : m_state(PyGILState_Ensure()) {}
    ~InterpreterLock() { PyGILState_Release(m_state); }
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;

private:
    PyGILState_STATE m_state;
};

// A strong reference that may be dropped on any thread.
inline std::shared_ptr<PyObject> sharedReference(PyObject* object)
{
    Py_INCREF(object);
    return std::shared_ptr<PyObject>(object, [](PyObject* held) {
        InterpreterLock lock;
        Py_DECREF(held);
    });
}

// The Python exception just raised, as a C++ one; the Python side keeps the original (the
// source records it for the thread), so only its text travels.
[[noreturn]] inline void throwPythonError(const char* what)
{
    std::string message = what;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (value) {
        if (PyObject* text = PyObject_Str(value)) {
            if (const char* utf8 = PyUnicode_AsUTF8(text))
                message += std::string(": ") + utf8;
            Py_DECREF(text);
        }
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Clear();
    throw std::runtime_error(message);
}

class PythonSource : public Kiv::IoPositionalSource {
public:
    // Call with the interpreter lock held.
    explicit PythonSource(PyObject* source) : m_source(sharedReference(source)) {}

    long long size() override
    {
        InterpreterLock lock;
        PyObject* result = PyObject_CallMethod(m_source.get(), "size", nullptr);
        if (!result)
            throwPythonError("size of a remote file unknown");
        const long long size = PyLong_AsLongLong(result);
        Py_DECREF(result);
        if (size == -1 && PyErr_Occurred())
            throwPythonError("size of a remote file unknown");
        return size;
    }

    Block read(long long offset, std::size_t length) override
    {
        InterpreterLock lock;
        PyObject* result =
            PyObject_CallMethod(m_source.get(), "read", "LK", offset, static_cast<unsigned long long>(length));
        if (!result)
            throwPythonError("read of a remote file failed");
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (!PyBytes_Check(result) || PyBytes_AsStringAndSize(result, &data, &size) != 0) {
            Py_DECREF(result);
            throw std::runtime_error("read of a remote file failed: the source gave no bytes");
        }
        // The bytes object is immutable and kept alive by the block: it is read without the lock.
        std::shared_ptr<PyObject> owner(result, [](PyObject* held) {
            InterpreterLock lock;
            Py_DECREF(held);
        });
        return Block{reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size), std::move(owner)};
    }

    double fileTime() override
    {
        InterpreterLock lock;
        PyObject* result = PyObject_CallMethod(m_source.get(), "file_time", nullptr);
        if (!result)
            throwPythonError("time of a remote file unknown");
        const double time = PyFloat_AsDouble(result);
        Py_DECREF(result);
        if (time == -1.0 && PyErr_Occurred())
            throwPythonError("time of a remote file unknown");
        return time;
    }

    // The source of a frame file named relative to this one.
    std::shared_ptr<PythonSource> beside(const std::string& name) const
    {
        InterpreterLock lock;
        PyObject* result = PyObject_CallMethod(m_source.get(), "beside", "s", name.c_str());
        if (!result)
            throwPythonError(("cannot open frame file " + name).c_str());
        auto source = std::make_shared<PythonSource>(result);
        Py_DECREF(result);
        return source;
    }

private:
    std::shared_ptr<PyObject> m_source;
};

// Makes a new, unopened device for the file of `source` each time it is called (once per
// pooled reader); the devices share one block cache. `name` gives the file's kind. Call with
// the interpreter lock held.
inline std::function<std::unique_ptr<Kiv::IoImageFileDevice>()> remoteDevices(PyObject* source, const std::string& name)
{
    auto python = std::make_shared<PythonSource>(source);
    auto cache = std::make_shared<Kiv::IoBlockCache>(python, RemoteCacheBytes);
    return [python, cache, name]() -> std::unique_ptr<Kiv::IoImageFileDevice> {
        Kiv::IoDeviceOpener opener = [python](const std::string& relative) -> std::unique_ptr<Kiv::IoDevice> {
            auto frameCache = std::make_shared<Kiv::IoBlockCache>(python->beside(relative), FrameFileCacheBytes);
            return std::make_unique<Kiv::IoPositionalDevice>(std::move(frameCache));
        };
        auto device = Kiv::IoImageFile::createIoImageFileDevice(name, std::make_unique<Kiv::IoPositionalDevice>(cache),
                                                                std::move(opener));
        if (!device)
            throw std::runtime_error("not an image file this library reads: " + name);
        return device;
    };
}

} // namespace VxqPythonSupport
