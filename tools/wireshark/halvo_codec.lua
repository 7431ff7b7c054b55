-- The wire of the halvo line protocol as the server reads it, for halvo.lua: the Base64 of lines
-- and of BIN values, a JSON reader with the server's rules, the parameter kinds and the header
-- numbers. It only defines functions and returns them, so loading it as a plugin of its own (a
-- plugin folder loads every .lua file) does nothing.

local codec = {}

-- The server refuses deeper texts; the format itself nests three levels.
local MAX_JSON_DEPTH = 100

-- The parameter kinds, as the C interface numbers them (HVS_KIND_*).
local KIND_I32, KIND_I64, KIND_STR, KIND_BIN = 1, 2, 3, 4
local KIND_EMPTY_ARRAY, KIND_OTHER = 9, 10
local KIND_ARRAY_OFFSET = 4 -- I32 (1) -> I32 array (5), ..., BIN (4) -> BIN array (8)
local KIND_NAMES = {
    [KIND_I32] = "I32", [KIND_I64] = "I64", [KIND_STR] = "STR", [KIND_BIN] = "BIN",
    [5] = "I32 array", [6] = "I64 array", [7] = "STR array", [8] = "BIN array",
    [KIND_EMPTY_ARRAY] = "empty array", [KIND_OTHER] = "other",
}
local KIND_TAGS = { ["(I32)"] = KIND_I32, ["(I64)"] = KIND_I64, ["(STR)"] = KIND_STR, ["(BIN)"] = KIND_BIN }
local KIND_TAG_LENGTH = 5

local INT32_MAX = 2147483647
local INT32_MIN = -2147483648

---------------------------------------------------------------------------------------------------
-- Base64: both alphabets for lines, the standard one for BIN values. Characters outside the
-- alphabet are skipped, as the server's decoder does, so decoding never fails.

local function make_alphabet(extra)
    local values = {}
    local chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    for i = 1, #chars do
        values[chars:byte(i)] = i - 1
    end
    for char, value in pairs(extra) do
        values[char:byte()] = value
    end
    return values
end

local LINE_ALPHABET = make_alphabet({ ["-"] = 62, ["_"] = 63, ["+"] = 62, ["/"] = 63 })
local STANDARD_ALPHABET = make_alphabet({ ["+"] = 62, ["/"] = 63 })
local PAD = 0x3D
local unpack_bytes = table.unpack or unpack

-- The decoded bytes and the number of characters skipped ("=" pad characters not counted).
local function base64_decode(text, alphabet)
    local out, chunk = {}, {}
    local bits, bit_count, skipped = 0, 0, 0
    for i = 1, #text do
        local c = text:byte(i)
        local value = alphabet[c]
        if value then
            -- Plain arithmetic: Wireshark's Lua versions differ in their bit libraries.
            bits = bits * 64 + value
            bit_count = bit_count + 6
            if bit_count >= 8 then
                bit_count = bit_count - 8
                local scale = 2 ^ bit_count
                chunk[#chunk + 1] = math.floor(bits / scale)
                bits = bits % scale
                -- string.char takes its bytes as arguments: keep each call short.
                if #chunk == 4096 then
                    out[#out + 1] = string.char(unpack_bytes(chunk))
                    chunk = {}
                end
            end
        elseif c ~= PAD then
            skipped = skipped + 1
        end
    end
    out[#out + 1] = string.char(unpack_bytes(chunk))
    return table.concat(out), skipped
end

---------------------------------------------------------------------------------------------------
-- A small JSON reader with the server's rules: white space before the value, whatever follows
-- the first value ignored, the last of repeated keys counts, raw control characters in strings
-- and non-finite numbers refused. Each node remembers where it lies in the text (0-based).

local JSON_ESCAPES = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t" }

local function json_fail(reason, pos)
    error({ json_error = reason, pos = pos }, 0)
end

local function skip_space(s, i)
    return s:find("[^ \t\r\n]", i) or #s + 1
end

-- Bits `low` and up of `code`, six at most: one continuation byte's worth.
local function six_bits(code, low)
    return math.floor(code / 2 ^ low) % 64
end

local function utf8_char(code)
    if code < 0x80 then
        return string.char(code)
    elseif code < 0x800 then
        return string.char(0xC0 + math.floor(code / 64), 0x80 + six_bits(code, 0))
    elseif code < 0x10000 then
        return string.char(0xE0 + math.floor(code / 4096), 0x80 + six_bits(code, 6), 0x80 + six_bits(code, 0))
    end
    return string.char(0xF0 + math.floor(code / 262144), 0x80 + six_bits(code, 12), 0x80 + six_bits(code, 6),
        0x80 + six_bits(code, 0))
end

local function read_hex4(s, i)
    local hex = s:sub(i, i + 3)
    if not hex:match("^%x%x%x%x$") then
        json_fail("bad \\u escape", i)
    end
    return tonumber(hex, 16)
end

-- A \u escape at i (the backslash); surrogate pairs become one character, a lone one fails.
local function read_unicode_escape(s, i)
    local code = read_hex4(s, i + 2)
    if code >= 0xDC00 and code <= 0xDFFF then
        json_fail("lone low surrogate", i)
    end
    if code < 0xD800 or code > 0xDBFF then
        return utf8_char(code), i + 6
    end
    if s:sub(i + 6, i + 7) ~= "\\u" then
        json_fail("lone high surrogate", i)
    end
    local low = read_hex4(s, i + 8)
    if low < 0xDC00 or low > 0xDFFF then
        json_fail("bad surrogate pair", i)
    end
    return utf8_char(0x10000 + (code - 0xD800) * 0x400 + (low - 0xDC00)), i + 12
end

-- The string starting at i (the opening quote): its text and the index after the closing quote.
local function read_string(s, i)
    local parts = {}
    local j = i + 1
    while true do
        local k = s:find('[\0-\31"\\]', j)
        if not k then
            json_fail("unterminated string", i)
        end
        parts[#parts + 1] = s:sub(j, k - 1)
        local c = s:sub(k, k)
        if c == '"' then
            return table.concat(parts), k + 1
        elseif c ~= "\\" then
            json_fail("control character in a string", k)
        end
        local escape = s:sub(k + 1, k + 1)
        if escape == "u" then
            parts[#parts + 1], j = read_unicode_escape(s, k)
        elseif JSON_ESCAPES[escape] then
            parts[#parts + 1], j = JSON_ESCAPES[escape], k + 2
        else
            json_fail("bad escape", k)
        end
    end
end

-- The server takes the whole run of number characters after a digit or "-" and converts it with
-- strtod, which must use all of it: an optional "-", digits with an optional point (".5" and "5."
-- too, not "."), an optional exponent with its digits.
local NUMBER_RUN = "^[0-9+%-eE.]*"

local function is_whole_number(text)
    local whole, _, fraction, exponent = text:match("^%-?([0-9]*)(%.?)([0-9]*)(.*)$")
    if whole == "" and fraction == "" then
        return false
    end
    return exponent == "" or exponent:match("^[eE][+-]?[0-9]+$") ~= nil
end

local function read_number(s, i)
    local text = s:match(NUMBER_RUN, i)
    local value = is_whole_number(text) and tonumber(text)
    if not value then
        json_fail("bad number", i)
    end
    if value ~= value or value == math.huge or value == -math.huge then
        json_fail("number out of range", i)
    end
    return value, i + #text
end

local read_value

-- The index after a container's opening character, and whether the container closes right there.
local function container_start(s, i, closer)
    local j = skip_space(s, i + 1)
    if s:sub(j, j) == closer then
        return true, j + 1
    end
    return false, j
end

-- After a member: whether the container closes, and the index after the closer or the comma.
local function after_member(s, j, closer)
    j = skip_space(s, j)
    local c = s:sub(j, j)
    if c == closer then
        return true, j + 1
    elseif c ~= "," then
        json_fail("expected ',' or '" .. closer .. "'", j)
    end
    return false, skip_space(s, j + 1)
end

local function read_array(s, i, depth)
    local items = {}
    local done, j = container_start(s, i, "]")
    while not done do
        items[#items + 1], j = read_value(s, j, depth)
        done, j = after_member(s, j, "]")
    end
    return items, j
end

-- A key and its colon: the key and the index of the value.
local function read_key(s, j)
    if s:sub(j, j) ~= '"' then
        json_fail("expected a key", j)
    end
    local key
    key, j = read_string(s, j)
    j = skip_space(s, j)
    if s:sub(j, j) ~= ":" then
        json_fail("expected ':'", j)
    end
    return key, skip_space(s, j + 1)
end

-- An object is { keys = names in the order of their first appearance, map = name -> node }.
local function read_object(s, i, depth)
    local object = { keys = {}, map = {} }
    local done, j = container_start(s, i, "}")
    while not done do
        local key
        key, j = read_key(s, j)
        if object.map[key] == nil then
            object.keys[#object.keys + 1] = key
        end
        object.map[key], j = read_value(s, j, depth)
        done, j = after_member(s, j, "}")
    end
    return object, j
end

local LITERALS = { ["true"] = true, ["false"] = false, null = "null" }

-- The node of the value at i and the index after it. A node is { kind, value, pos, len }.
read_value = function(s, i, depth)
    local c = s:sub(i, i)
    local kind, value, j
    if c == "{" or c == "[" then
        if depth == 0 then
            json_fail("nested too deeply", i)
        end
        if c == "{" then
            kind, value, j = "object", read_object(s, i, depth - 1)
        else
            kind, value, j = "array", read_array(s, i, depth - 1)
        end
    elseif c == '"' then
        kind = "string"
        value, j = read_string(s, i)
    elseif c == "-" or c:match("%d") then
        kind = "number"
        value, j = read_number(s, i)
    else
        local word = s:match("^%a+", i)
        if word == nil or LITERALS[word] == nil then
            json_fail(c == "" and "unexpected end" or "unexpected character", i)
        end
        kind, value, j = word == "null" and "null" or "boolean", LITERALS[word], i + #word
    end
    return { kind = kind, value = value, pos = i - 1, len = j - i }, j
end

-- The root node, or nil and the reason and 0-based position of the failure.
local function parse_json(text)
    local ok, result = pcall(read_value, text, skip_space(text, 1), MAX_JSON_DEPTH)
    if ok then
        return result
    end
    if type(result) == "table" and result.json_error then
        return nil, result.json_error, result.pos - 1
    end
    error(result, 0)
end

---------------------------------------------------------------------------------------------------
-- Parameter kinds, as the library tells them apart

local function scalar_kind(node)
    if node.kind ~= "string" then
        return KIND_OTHER
    end
    return KIND_TAGS[node.value:sub(1, KIND_TAG_LENGTH)] or KIND_OTHER
end

-- An array is of one kind only when every item is of that kind.
local function param_kind(node)
    if node.kind ~= "array" then
        return scalar_kind(node)
    end
    if #node.value == 0 then
        return KIND_EMPTY_ARRAY
    end
    local first = scalar_kind(node.value[1])
    for _, item in ipairs(node.value) do
        if scalar_kind(item) ~= first then
            return KIND_OTHER
        end
    end
    return first == KIND_OTHER and KIND_OTHER or first + KIND_ARRAY_OFFSET
end

-- Values are read as C strings: from the first NUL byte on, nothing counts.
local function up_to_nul(text)
    return text:match("^[^\0]*")
end


-- Header numbers are int32: truncated toward zero, saturating as the server reads them.
local function to_int32(number)
    local whole = number < 0 and math.ceil(number) or math.floor(number)
    return math.max(INT32_MIN, math.min(INT32_MAX, whole))
end

codec.base64_decode = base64_decode
codec.parse_json = parse_json
codec.scalar_kind = scalar_kind
codec.param_kind = param_kind
codec.up_to_nul = up_to_nul
codec.to_int32 = to_int32
codec.LINE_ALPHABET = LINE_ALPHABET
codec.STANDARD_ALPHABET = STANDARD_ALPHABET
codec.MAX_JSON_DEPTH = MAX_JSON_DEPTH
codec.KIND_I32 = KIND_I32
codec.KIND_I64 = KIND_I64
codec.KIND_STR = KIND_STR
codec.KIND_BIN = KIND_BIN
codec.KIND_EMPTY_ARRAY = KIND_EMPTY_ARRAY
codec.KIND_OTHER = KIND_OTHER
codec.KIND_ARRAY_OFFSET = KIND_ARRAY_OFFSET
codec.KIND_NAMES = KIND_NAMES
codec.KIND_TAGS = KIND_TAGS
codec.KIND_TAG_LENGTH = KIND_TAG_LENGTH
codec.INT32_MAX = INT32_MAX
codec.INT32_MIN = INT32_MIN

return codec
