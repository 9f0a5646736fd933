// The decompression driver and the XZ glue, and the hooks through which the
// XZ decoder takes its memory and its CRC-32 table from the boot core.
#include "boot_core/decompress.h"

#include "boot_core/fatal_error.h"
#include "boot_core/global_offset_table.h"
#include "xz/xz.h"

namespace {

// Messages for the decoder's results. An if-chain rather than a switch or
// a table: the image may hold no table of string addresses.
const char *message_for(xz_ret ret)
{
    if (ret == XZ_MEM_ERROR)
        return "XZ decompressor ran out of memory";
    if (ret == XZ_FORMAT_ERROR)
        return "Input is not in the XZ format (wrong magic bytes)";
    if (ret == XZ_OPTIONS_ERROR)
        return "Input was encoded with settings that are not supported by this XZ decoder";
    if (ret == XZ_DATA_ERROR || ret == XZ_BUF_ERROR)
        return "XZ-compressed data is corrupt";
    return "Bug in the XZ decompressor";
}

constexpr uint32_t trailer_size = 4;

// The unpacked size that the image was built for, from the four bytes of
// unpacked_size_trailer at the end of the input. They need not be aligned,
// so they are read one at a time, least significant first.
uint32_t planned_output_size(const uint8_t *input, uint32_t size)
{
    if (size < trailer_size)
        return 0;
    const uint8_t *t = input + size - trailer_size;
    return static_cast<uint32_t>(t[0]) | static_cast<uint32_t>(t[1]) << 8 |
           static_cast<uint32_t>(t[2]) << 16 | static_cast<uint32_t>(t[3]) << 24;
}

} // namespace

extern "C" {

void *xz_alloc(size_t size)
{
    if (size > 0x7FFFFFFFu)
        return nullptr;
    return heap_alloc(static_cast<int32_t>(size));
}

void xz_free(void *block) { heap_free(block); }

uint32_t *xz_crc32_table_address(void) { return got::xz_crc32_table(); }

int decompress_xz_buffer(const uint8_t *input, uint32_t size, uint8_t *output,
                         void (*error_hook)(const char *message))
{
    xz_crc32_init();
    xz_dec *decoder = xz_dec_init(XZ_SINGLE, 0);
    if (decoder == nullptr) {
        error_hook(message_for(XZ_MEM_ERROR));
        return -1;
    }
    // The output is bounded by the size the image was planned for, so that
    // a stream that unpacks to more halts as corrupt instead of running
    // over what lies above the kernel.
    xz_buf buffer{input, 0, size, output, 0, planned_output_size(input, size)};
    const xz_ret ret = xz_dec_run(decoder, &buffer);
    // The decoder's blocks go back before the result is looked at, so the
    // heap is whole again on success and on failure.
    xz_dec_end(decoder);
    if (ret == XZ_STREAM_END)
        return 0;
    error_hook(message_for(ret));
    return -1;
}

void decompress_payload(uintptr_t output, uintptr_t heap_start, uintptr_t heap_end, uint32_t machine_type)
{
    got::recorded_output() = output;
    got::recorded_machine_type() = machine_type;
    got::heap_start() = heap_start;
    got::heap_end() = heap_end;

    emit_string("Uncompressing Tarvo...");
    const uint8_t *input = got::payload_start();
    const auto size = static_cast<uint32_t>(got::payload_input_end() - input);
    if (decompress_xz_buffer(input, size, reinterpret_cast<uint8_t *>(output), got::fatal_error_entry()) != 0)
        fatal_error("decompressor returned an error");
    emit_string(" done, booting the kernel.\n");
}

} // extern "C"
