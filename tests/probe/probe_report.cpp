// Output helpers of the probe's report and its CRC-32.
#include "tests/probe/probe_report.h"

// r0 is an in-out operand because the call may change it, and the "memory" clobber makes sure the
// text has really been stored before the host reads it.
extern "C" void semihosting_write0(const char *text)
{
	// SYS_WRITE0. Under a debug monitor the SVC is a real exception taken in
	// Supervisor mode: lr is lost then, and the flags come back restored.
	register uint32_t operation asm("r0") = 4;
	register const char *argument asm("r1") = text;
	asm volatile("svc 0x123456" : "+r"(operation) : "r"(argument) : "memory", "lr");
}

void line_clear(report_line &line) { line.length = 0; }

void line_begin(report_line &line, const char *key)
{
	line_clear(line);
	line_text(line, key);
	line_text(line, "=");
}

// Excess bytes are dropped silently. With the 384-byte buffer, length stops at 382, which is the
// room line_end relies on.
void line_bytes(report_line &line, const char *bytes, size_t count)
{
	// Two bytes stay free for the newline and the terminator.
	for (size_t i = 0; i < count && line.length + 2 < sizeof line.text; ++i)
		line.text[line.length++] = bytes[i];
}

void line_text(report_line &line, const char *text)
{
	size_t count = 0;
	while (text[count] != '\0')
		++count;
	line_bytes(line, text, count);
}

// Fills the buffer from the right, lowest nibble last, with leading zeros: 0x1F in 8 digits
// becomes 0000001f. The buffer limits digits to 8.
static void line_hex_digits(report_line &line, uint32_t value, int digits)
{
	char buffer[8];
	for (int i = digits - 1; i >= 0; --i) {
		uint32_t nibble = value & 0xF;
		buffer[i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
		value >>= 4;
	}
	line_bytes(line, buffer, static_cast<size_t>(digits));
}

void line_hex(report_line &line, uint32_t value)
{
	line_text(line, "0x");
	line_hex_digits(line, value, 8);
}

void line_hex64(report_line &line, uint32_t high, uint32_t low)
{
	line_text(line, "0x");
	if (high != 0)
		line_hex_digits(line, high, 8);
	line_hex_digits(line, low, 8);
}

void line_end(report_line &line)
{
	line.text[line.length++] = '\n';
	line.text[line.length] = '\0';
	semihosting_write0(line.text);
}

void report_hex(const char *key, uint32_t value)
{
	report_line line;
	line_begin(line, key);
	line_hex(line, value);
	line_end(line);
}

void report_text(const char *key, const char *text)
{
	report_line line;
	line_begin(line, key);
	line_text(line, text);
	line_end(line);
}

void crc32_init(uint32_t *table)
{
	for (uint32_t i = 0; i < 256; ++i) {
		uint32_t value = i;
		// Eight single-bit steps per entry: 128 shifts down to 1 in seven steps, and the eighth
		// makes table[128] 0xEDB88320.
		for (int bit = 0; bit < 8; ++bit)
			value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
		table[i] = value;
	}
}

uint32_t crc32_update(const uint32_t *table, uint32_t crc, const uint8_t *bytes, size_t count)
{
	// Inverting on entry undoes the inversion of the previous return, so a result can be passed
	// back in to continue over further bytes. A new CRC starts from 0, and a count of 0 returns
	// crc unchanged.
	crc = ~crc;
	for (size_t i = 0; i < count; ++i)
		crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
	return ~crc;
}
