// Buffers and the message classes that compose them without copying.
#include "kelvra/buffer.h"

#include <malloc.h>

#include <mutex>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "kelvra/codec.h"
#include "kelvra/debug.h"

namespace kelvra {

// Decided once per process. If the user set any glibc malloc tunable or one of these MALLOC_
// variables, malloc is left untouched and false is returned, so their settings win. True means
// both mallopt calls were accepted.
bool tune_allocator_for_large_blocks() {
  static const bool tuned = [] {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr) return false;
    for (const char* name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "MALLOC_MMAP_MAX_"})
      if (std::getenv(name) != nullptr) return false;
    // Setting either value switches off glibc's own threshold adaptation, so
    // both are set. 32 MiB is the largest mmap threshold glibc accepts.
    bool mapped = mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024) == 1;
    bool trimmed = mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024) == 1;
    return mapped && trimmed;
  }();
  return tuned;
}

namespace {

// Only blocks of at least 256 KiB are ever cached. The cache holds at most 4 blocks and at most 32
// MiB in total.
constexpr size_t LARGE_BLOCK = 256 * 1024;
constexpr size_t KEPT_BLOCKS = 4;
constexpr size_t KEPT_BYTES = 32 << 20;

// An unordered set of spare blocks in fixed arrays, guarded by a mutex because buffers are freed
// from any thread.
class BlockCache {
 public:
  unsigned char* take(size_t size, size_t& capacity) {
    std::lock_guard<std::mutex> lock(mutex);
    // The smallest kept block that fits without wasting more than its half.
    size_t best = count;
    for (size_t i = 0; i < count; ++i) {
      if (sizes[i] >= size && sizes[i] / 2 <= size && (best == count || sizes[i] < sizes[best])) best = i;
    }
    if (best == count) return nullptr;
    unsigned char* block = blocks[best];
    // The caller learns the block's full size, so give_block can later return it under its true
    // size.
    capacity = sizes[best];
    bytes -= sizes[best];
    --count;
    // Order carries no meaning, so the last entry fills the hole.
    blocks[best] = blocks[count];
    sizes[best] = sizes[count];
    return block;
  }
  bool keep(unsigned char* block, size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    // Refused blocks are freed by give_block. For example, holding 30 MiB, a 4 MiB block is
    // refused even when a slot is free.
    if (count == KEPT_BLOCKS || bytes + size > KEPT_BYTES) return false;
    blocks[count] = block;
    sizes[count] = size;
    bytes += size;
    ++count;
    return true;
  }

 private:
  std::mutex mutex;
  unsigned char* blocks[KEPT_BLOCKS] = {};
  size_t sizes[KEPT_BLOCKS] = {};
  size_t count = 0;
  size_t bytes = 0;
};

// Never destroyed: buffers may give blocks back during static destruction.
BlockCache& block_cache() {
  static BlockCache* cache = new BlockCache;
  return *cache;
}

}  // namespace

// Capacity starts equal to the request and grows only when a cached block is taken. A size of 0
// gives null with capacity 0. The capacity, not the request, is what give_block must be given
// back.
unsigned char* take_block(size_t size, size_t* capacity) {
  *capacity = size;
  if (size >= LARGE_BLOCK) {
    if (unsigned char* block = block_cache().take(size, *capacity)) return block;
  }
  return size ? static_cast<unsigned char*>(std::malloc(size)) : nullptr;
}

void give_block(unsigned char* block, size_t capacity) {
  if (block == nullptr) return;
  // The capacity alone decides whether the block may be cached.
  if (capacity >= LARGE_BLOCK && block_cache().keep(block, capacity)) return;
  std::free(block);
}

const char* EndOfBufferException::what() const noexcept { return "End of buffer"; }

// Prints only the n bytes copy_data actually delivered, which may be fewer than get_length
// reported.
void Buffer::inspect_data(std::ostream& stream) const {
  std::vector<unsigned char> block(get_length());
  size_t n = copy_data(0, block.data(), block.size());
  print_buffer(stream, block.data(), n);
}

MemoryBuffer::MemoryBuffer(unsigned char* buffer, size_t length, bool owned)
    : buffer(buffer), length(length), owned(owned), block_size(length) {}

// Allocated with plain malloc, yet released through give_block, so a large block may end up in the
// cache.
MemoryBuffer::MemoryBuffer(size_t length)
    : buffer(length ? static_cast<unsigned char*>(std::malloc(length)) : nullptr),
      length(length),
      owned(true),
      block_size(length) {
  if (length && !buffer) throw std::bad_alloc();
}

// block_size takes the writer's capacity rather than its length, so give_block sees the real
// allocation.
MemoryBuffer::MemoryBuffer(MessageWriter& writer)
    : buffer(writer.data), length(writer.length), owned(writer.owned), block_size(writer.capacity) {
  // The block may be freed with this buffer, so the writer must never touch it
  // again: no room to write into, and no pointer to clone from. A borrowed
  // block stays the caller's, so the writer may still clone from it.
  if (writer.owned) writer.data = nullptr;
  writer.owned = false;
  writer.capacity = writer.length;
}

MemoryBuffer::~MemoryBuffer() {
  // A borrowed block stays with its caller.
  if (owned) give_block(buffer, block_size);
}

size_t MemoryBuffer::copy_data(size_t position, unsigned char* destination, size_t length) const {
  // Gives 0 at or past the end, else at most what is left. With length 10, position 8 and a
  // request of 5, it copies 2.
  if (position >= this->length) return 0;
  size_t n = std::min(length, this->length - position);
  if (n > 0) std::memcpy(destination, buffer + position, n);
  return n;
}

BufferedMessage::BufferedMessage(unsigned char* buffer, size_t length, bool owned)
    : MemoryBuffer(buffer, length, owned) {}

// Without this check, -1 would turn into SIZE_MAX and reach malloc as an enormous request.
static size_t checked_length(int length) {
  if (length < 0) throw std::length_error("negative message length");
  return static_cast<size_t>(length);
}

BufferedMessage::BufferedMessage(int length) : MemoryBuffer(checked_length(length)) {}

BufferedMessage::BufferedMessage(MessageWriter& writer) : MemoryBuffer(writer) {}

MultiBufferMessage::MultiBufferMessage(any_container<std::shared_ptr<Buffer>> buffers)
    : buffers(std::move(*buffers)) {
  rebuild();
}

// Must run after buffers changes. offsets[i] is where member i starts in the concatenation:
// members of 4 and 10 bytes give offsets 0 and 4 and length 14.
void MultiBufferMessage::rebuild() {
  // Null members count as empty, so they vanish like any empty buffer.
  buffers.erase(std::remove_if(buffers.begin(), buffers.end(),
                               [](const std::shared_ptr<Buffer>& b) { return !b || b->get_length() == 0; }),
                buffers.end());
  offsets.clear();
  offsets.reserve(buffers.size());
  length = 0;
  for (const auto& b : buffers) {
    offsets.push_back(length);
    length += b->get_length();
  }
}

size_t MultiBufferMessage::copy_data(size_t position, unsigned char* destination, size_t length) const {
  if (position >= this->length) return 0;
  // Empty members are gone, so offsets rise strictly from 0 and the index never goes below 0.
  // Position 4 with offsets 0 and 4 lands on member 1 at local offset 0.
  size_t i = static_cast<size_t>(std::upper_bound(offsets.begin(), offsets.end(), position) - offsets.begin()) - 1;
  size_t copied = 0;
  while (i < buffers.size()) {
    // Non-zero only in the first member visited. Each later member is read from its start.
    size_t local = position + copied - offsets[i];
    size_t member = buffers[i]->get_length();
    // A member that shrank since rebuild() must not make this wrap around.
    size_t n = std::min(member > local ? member - local : 0, length - copied);
    if (n == 0) break;
    copied += buffers[i]->copy_data(local, destination + copied, n);
    ++i;
  }
  return copied;
}

// Offset and length are not checked against the inner buffer. Reads get whatever the inner
// copy_data delivers.
BufferWindow::BufferWindow(std::shared_ptr<Buffer> inner, uint64_t offset, uint64_t length)
    : inner(std::move(inner)), offset(offset), length(length) {
  if (!this->inner) throw std::invalid_argument("BufferWindow needs a buffer");
}

size_t BufferWindow::copy_data(size_t position, unsigned char* destination, size_t count) const {
  if (position >= length) return 0;
  // Clamped to the window: with length 100, position 90 and count 20, only 10 bytes are asked of
  // the inner buffer.
  size_t n = static_cast<size_t>(std::min<uint64_t>(count, length - position));
  if (n == 0) return 0;
  return inner->copy_data(offset + position, destination, n);
}

OffsetBufferMessage::OffsetBufferMessage(std::shared_ptr<Buffer> buffer, size_t offset)
    : buffer(std::move(buffer)), offset(offset) {
  if (!this->buffer) throw std::invalid_argument("OffsetBufferMessage needs a buffer");
  // An offset equal to the length is allowed and gives an empty view.
  if (offset > this->buffer->get_length()) throw EndOfBufferException();
}

}  // namespace kelvra
