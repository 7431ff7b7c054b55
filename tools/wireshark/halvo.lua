-- Wireshark dissector for the halvo line protocol over TCP.
--
--   tshark -X lua_script:halvo.lua -r capture.pcap
--
-- Every line is one message: the first handshake line is raw text ("qiv_" and the Base64url of
-- the format tag), every other line is the Base64url text of the format tag "a" followed by the
-- protocol revision or by the JSON text of one message. The dissector decodes each line as the
-- server does, shows the handshake step, the header fields and every parameter with its kind,
-- and flags what the server would refuse.

local halvo = Proto("halvo", "Halvo line protocol")

-- The wire's reader lies beside this file (halvo_codec.lua).
local here = debug.getinfo(1, "S").source:match("^@(.*[/\\])") or ""
local codec = dofile(here .. "halvo_codec.lua")
local base64_decode, parse_json, to_int32, up_to_nul = codec.base64_decode, codec.parse_json, codec.to_int32,
    codec.up_to_nul
local scalar_kind, param_kind = codec.scalar_kind, codec.param_kind
local LINE_ALPHABET, STANDARD_ALPHABET = codec.LINE_ALPHABET, codec.STANDARD_ALPHABET
local KIND_BIN, KIND_OTHER, KIND_NAMES, KIND_TAG_LENGTH = codec.KIND_BIN, codec.KIND_OTHER, codec.KIND_NAMES,
    codec.KIND_TAG_LENGTH

local DEFAULT_PORT = 47800
local FORMAT_TAG = "a"
local PROTOCOL_PREFIX = "qiv_"
local PROTOCOL_REVISION = "qiv_2.0"
local MESSAGE_FORMAT = "2.0"
local VERSION_REQUEST = "version"
-- How much of a segment the heuristic looks at for the end of the first line.
local HEURISTIC_WINDOW = 256

local HANDSHAKE_PREFIX = 1
local HANDSHAKE_REVISION = 2
local HANDSHAKE_VERSION = 3

local STEP_NAMES = {
    [HANDSHAKE_PREFIX] = "protocol prefix",
    [HANDSHAKE_REVISION] = "protocol revision",
    [HANDSHAKE_VERSION] = "user-protocol version",
}

-- The keys each message type carries: "required", "optional", or absent (the decoder ignores it).
local R, O = "required", "optional"
local WITH_ERROR = { id = R, ver = R, name = R, req_id = R, err_code = O, err_text = O, params = O }
local MESSAGE_KEYS = {
    REQ = { id = R, ver = R, name = R, params = O },
    SRQ = { id = R, ver = R, name = R, params = O },
    RES = WITH_ERROR,
    ACK = WITH_ERROR,
    SRS = WITH_ERROR,
    -- A SIG carries the id the client's ACK must name, once the server has stamped one.
    SIG = { id = O, ver = R, name = R, params = O },
    INF = { ver = R, name = R, params = O },
    SSI = { ver = R, name = R, params = O },
    LNK = { ver = R, params = O },
    BRK = { ver = R, err_code = O, err_text = O, params = O },
    ALI = {},
}
local KEY_JSON_TYPES = {
    id = "number", ver = "number", req_id = "number", err_code = "number",
    name = "string", err_text = "string", params = "object",
}


---------------------------------------------------------------------------------------------------
-- Fields and expert infos

local f = {
    line = ProtoField.string("halvo.line", "Line"),
    payload = ProtoField.bytes("halvo.payload", "Payload"),
    format_tag = ProtoField.string("halvo.format_tag", "Format tag"),
    json = ProtoField.string("halvo.json", "JSON text"),
    step = ProtoField.uint8("halvo.handshake.step", "Handshake step", base.DEC, STEP_NAMES),
    revision = ProtoField.string("halvo.handshake.revision", "Protocol revision"),
    qiv = ProtoField.string("halvo.qiv", "Message format"),
    type = ProtoField.string("halvo.type", "Type"),
    id = ProtoField.int32("halvo.id", "Id"),
    version = ProtoField.int32("halvo.version", "User-protocol version"),
    name = ProtoField.string("halvo.name", "Name"),
    req_id = ProtoField.int32("halvo.req_id", "Request id"),
    err_code = ProtoField.int32("halvo.err_code", "Error code"),
    err_text = ProtoField.string("halvo.err_text", "Error text"),
    params = ProtoField.uint32("halvo.params", "Parameters"),
    param = ProtoField.none("halvo.param", "Parameter"),
    param_name = ProtoField.string("halvo.param.name", "Name"),
    param_kind = ProtoField.uint8("halvo.param.kind", "Kind", base.DEC, KIND_NAMES),
    param_value = ProtoField.string("halvo.param.value", "Value"),
    param_bytes = ProtoField.bytes("halvo.param.bytes", "Bytes"),
    param_items = ProtoField.uint32("halvo.param.items", "Items"),
    item = ProtoField.none("halvo.param.item", "Item"),
    item_kind = ProtoField.uint8("halvo.param.item.kind", "Kind", base.DEC, KIND_NAMES),
    item_value = ProtoField.string("halvo.param.item.value", "Value"),
    item_bytes = ProtoField.bytes("halvo.param.item.bytes", "Bytes"),
}
halvo.fields = f

local e = {
    malformed = ProtoExpert.new("halvo.malformed", "Malformed line",
        expert.group.MALFORMED, expert.severity.ERROR),
    empty = ProtoExpert.new("halvo.empty", "Empty line (the server skips it)",
        expert.group.SEQUENCE, expert.severity.NOTE),
    skipped = ProtoExpert.new("halvo.skipped", "Characters outside the Base64 alphabet (skipped)",
        expert.group.PROTOCOL, expert.severity.WARN),
    incomplete = ProtoExpert.new("halvo.incomplete", "Incomplete line (no line feed before the capture ends)",
        expert.group.MALFORMED, expert.severity.WARN),
}
halvo.experts = e

halvo.prefs.port = Pref.uint("TCP port", DEFAULT_PORT,
    "The server's TCP port; other ports are found by the first line of the connection")

---------------------------------------------------------------------------------------------------
-- The tree of one message

-- Builds the tree items of one line into `tree`, with byte ranges in `source` (the decoded
-- payload, or the line itself) offset by `base`.
local function ranger(source, base)
    return function(node)
        return source(base + node.pos, node.len)
    end
end

local function add_scalar_value(tree, range, node, kind, value_field, bytes_field)
    if kind == KIND_OTHER then
        return
    end
    local text = node.value:sub(KIND_TAG_LENGTH + 1)
    tree:add(value_field, range, text)
    if kind == KIND_BIN then
        -- The decoded bytes lie in no packet: they get a data source of their own.
        local bytes = base64_decode(up_to_nul(text), STANDARD_ALPHABET)
        if #bytes > 0 then
            tree:add(bytes_field, ByteArray.new(bytes, true):tvb("BIN value")())
        end
    end
end

local function scalar_summary(node, kind)
    if kind == KIND_OTHER then
        return node.kind
    end
    return KIND_NAMES[kind] .. " " .. node.value:sub(KIND_TAG_LENGTH + 1)
end

local function add_param(tree, at, name, node)
    local kind = param_kind(node)
    local range = at(node)
    local item = tree:add(f.param, range)
    item:add(f.param_name, range, name)
    item:add(f.param_kind, range, kind)
    if node.kind ~= "array" then
        add_scalar_value(item, range, node, kind, f.param_value, f.param_bytes)
        item:set_text(name .. ": " .. scalar_summary(node, kind))
        return
    end
    item:add(f.param_items, range, #node.value)
    item:set_text(string.format("%s: %s of %d", name, KIND_NAMES[kind], #node.value))
    for index, member in ipairs(node.value) do
        local member_kind = scalar_kind(member)
        local member_range = at(member)
        local sub = item:add(f.item, member_range)
        sub:add(f.item_kind, member_range, member_kind)
        add_scalar_value(sub, member_range, member, member_kind, f.item_value, f.item_bytes)
        sub:set_text(string.format("[%d] %s", index - 1, scalar_summary(member, member_kind)))
    end
end

local function add_params(tree, at, node)
    local object = node.value
    local item = tree:add(f.params, at(node), #object.keys)
    for _, name in ipairs(object.keys) do
        add_param(item, at, name, object.map[name])
    end
end

local HEADER_FIELDS = {
    { key = "id", field = f.id, convert = to_int32 },
    { key = "ver", field = f.version, convert = to_int32 },
    { key = "name", field = f.name, convert = up_to_nul },
    { key = "req_id", field = f.req_id, convert = to_int32 },
    { key = "err_code", field = f.err_code, convert = to_int32 },
    { key = "err_text", field = f.err_text, convert = up_to_nul },
}

-- The node of a key the type carries, or nil and why the server would refuse the message.
local function carried_key(object, carried, key)
    local node = object.map[key]
    if node == nil then
        if carried[key] == R then
            return nil, string.format('no "%s"', key)
        end
        return nil
    end
    if node.kind ~= KEY_JSON_TYPES[key] then
        return nil, string.format('"%s" is not %s %s', key, key == "params" and "an" or "a", KEY_JSON_TYPES[key])
    end
    return node
end

-- Adds the header keys the type carries and its parameters; the first problem that makes the
-- server refuse the message, or nil.
local function add_header_and_params(tree, at, object, carried)
    local first_problem
    for _, header in ipairs(HEADER_FIELDS) do
        if carried[header.key] then
            local node, problem = carried_key(object, carried, header.key)
            if node then
                tree:add(header.field, at(node), header.convert(node.value))
            end
            first_problem = first_problem or problem
        end
    end
    if carried.params then
        local params, problem = carried_key(object, carried, "params")
        if params then
            add_params(tree, at, params)
        end
        first_problem = first_problem or problem
    end
    return first_problem
end

local function message_summary(object, type_name)
    local parts = { type_name }
    local id, req_id, name = object.map.id, object.map.req_id, object.map.name
    if id and id.kind == "number" then
        parts[#parts + 1] = "id=" .. to_int32(id.value)
    end
    if req_id and req_id.kind == "number" then
        parts[#parts + 1] = "req_id=" .. to_int32(req_id.value)
    end
    if name and name.kind == "string" then
        parts[#parts + 1] = up_to_nul(name.value)
    end
    return table.concat(parts, " ")
end

local function string_member(object, key)
    local node = object.map[key]
    return node and node.kind == "string" and node.value or nil
end

-- The message of one JSON text: its summary, or nil and the reason the server would refuse it.
local function add_message(tree, at, root)
    if root.kind ~= "object" then
        return nil, "the JSON text is not an object"
    end
    local object = root.value
    local qiv, type_name = object.map.qiv, string_member(object, "type")
    if qiv and qiv.kind == "string" then
        tree:add(f.qiv, at(qiv), qiv.value)
    end
    if string_member(object, "qiv") ~= MESSAGE_FORMAT then
        return nil, 'the message format ("qiv") is not "' .. MESSAGE_FORMAT .. '"'
    end
    local carried = type_name and MESSAGE_KEYS[type_name]
    if not carried then
        return nil, "unknown message type"
    end
    tree:add(f.type, at(object.map.type), type_name)
    local version_step = (type_name == "SRQ" or type_name == "SRS")
        and string_member(object, "name") == VERSION_REQUEST
    if version_step then
        tree:add(f.step, HANDSHAKE_VERSION):set_generated()
    end
    local problem = add_header_and_params(tree, at, object, carried)
    if problem then
        return nil, problem
    end
    local summary = message_summary(object, type_name)
    return version_step and "handshake 3: " .. summary or summary
end

---------------------------------------------------------------------------------------------------
-- One line

local WHITE_SPACE = "[ \t\n\v\f\r]"

-- The line without the white space around it, and the 0-based offset where that begins.
local function trim(line)
    local first = line:find("[^ \t\n\v\f\r]")
    if not first then
        return "", 0
    end
    local last = #line
    while line:sub(last, last):match(WHITE_SPACE) do
        last = last - 1
    end
    return line:sub(first, last), first - 1
end

local function flag(item, reason)
    item:add_proto_expert_info(e.malformed, "Malformed line: " .. reason)
    return "malformed: " .. reason
end

-- The raw first line of each side: the prefix and the Base64url text of the format tag.
local function dissect_prefix_line(item, text, range)
    item:add(f.step, range, HANDSHAKE_PREFIX)
    local rest = base64_decode(text:sub(#PROTOCOL_PREFIX + 1), LINE_ALPHABET)
    if rest ~= FORMAT_TAG then
        return flag(item, "the text after " .. PROTOCOL_PREFIX .. " does not decode to the format tag")
    end
    return "handshake 1: " .. text
end

local function dissect_content(item, content, payload_tvb)
    if content == PROTOCOL_REVISION then
        item:add(f.step, payload_tvb(1), HANDSHAKE_REVISION)
        item:add(f.revision, payload_tvb(1), content)
        return "handshake 2: " .. PROTOCOL_REVISION
    end
    if content:sub(1, #PROTOCOL_PREFIX) == PROTOCOL_PREFIX then
        item:add(f.revision, payload_tvb(1), content)
        return flag(item, "the protocol revision is not " .. PROTOCOL_REVISION)
    end
    item:add(f.json, payload_tvb(1), content)
    local root, reason, pos = parse_json(content)
    if not root then
        return flag(item, string.format("not JSON (%s at offset %d)", reason, pos))
    end
    local summary, problem = add_message(item, ranger(payload_tvb, 1), root)
    return summary or flag(item, problem)
end

-- An encoded line: the Base64url text of the format tag and what follows it.
local function dissect_encoded_line(item, text, range)
    local payload, skipped = base64_decode(text, LINE_ALPHABET)
    if skipped > 0 then
        item:add_proto_expert_info(e.skipped, string.format("%d characters outside the Base64 alphabet", skipped))
    end
    if payload == "" then
        item:add_proto_expert_info(e.empty)
        return "empty line"
    end
    local payload_tvb = ByteArray.new(payload, true):tvb("Decoded line")
    item:add(f.payload, payload_tvb())
    if payload:sub(1, 1) ~= FORMAT_TAG then
        return flag(item, "the payload does not start with the format tag")
    end
    item:add(f.format_tag, payload_tvb(0, 1), FORMAT_TAG)
    return dissect_content(item, payload:sub(2), payload_tvb)
end

-- One line, line feed included.
local function dissect_line(range, tree)
    local text, lead = trim(range:raw())
    local item = tree:add(halvo, range)
    item:add(f.line, range, text)
    local summary
    if text:sub(1, #PROTOCOL_PREFIX) == PROTOCOL_PREFIX then
        summary = dissect_prefix_line(item, text, range:range(lead, #text))
    else
        summary = dissect_encoded_line(item, text, range)
    end
    item:append_text(": " .. summary)
    return summary
end

local function show_in_columns(pinfo, summaries)
    local text = table.concat(summaries, " | ")
    if tostring(pinfo.cols.protocol) == "HALVO" then
        pinfo.cols.info:append(" | " .. text)
    else
        pinfo.cols.protocol = "HALVO"
        pinfo.cols.info = text
    end
end

---------------------------------------------------------------------------------------------------
-- The stream: lines may be split over segments, and a segment may hold several lines.

-- What the first pass knows of each sender's unended line: its length, which is also how much of
-- it was searched for a line feed, its first bytes, and the frame of its newest segment. TCP hands
-- the line over again with each segment it adds, and only what that segment added is searched.
local unended = {}
-- The sender whose unended line has its newest segment in a frame, by frame number.
local unended_in = {}
-- Enough of a line's start to tell it from the start of another.
local HEAD_LENGTH = 16

function halvo.init()
    unended = {}
    unended_in = {}
end

local function sender_key(pinfo)
    return string.format("%s:%d>%s:%d", tostring(pinfo.src), pinfo.src_port, tostring(pinfo.dst), pinfo.dst_port)
end

-- How many bytes at the start of the tvb are already known to hold no line feed.
local function searched_before(tvb, pinfo, last, length)
    if pinfo.visited or last == nil or last.bytes >= length or tvb:raw(0, #last.head) ~= last.head then
        return 0
    end
    return last.bytes
end

local function remember_unended(pinfo, sender, last, tvb, offset, rest)
    if last then
        unended_in[last.frame] = nil
    end
    if rest == 0 then
        unended[sender] = nil
        return
    end
    unended[sender] = { bytes = rest, head = tvb:raw(offset, math.min(rest, HEAD_LENGTH)), frame = pinfo.number }
    unended_in[pinfo.number] = sender
end

function halvo.dissector(tvb, pinfo, tree)
    local length = tvb:len()
    local sender = sender_key(pinfo)
    local last = unended[sender]
    local base = searched_before(tvb, pinfo, last, length)
    local data = tvb:raw(base, length - base)
    local offset = 0
    local summaries = {}
    while offset < length do
        local line_feed = data:find("\n", math.max(offset - base, 0) + 1, true)
        if not line_feed then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            break
        end
        local line_end = base + line_feed
        summaries[#summaries + 1] = dissect_line(tvb(offset, line_end - offset), tree)
        offset = line_end
    end
    if not pinfo.visited then
        remember_unended(pinfo, sender, last, tvb, offset, length - offset)
    end
    if #summaries > 0 then
        show_in_columns(pinfo, summaries)
    end
    return length
end

-- A line that no segment ended by the end of the first pass is cut off by the end of the capture
-- (or, live, by the end of what was captured so far). It is shown on the frame of its newest
-- segment, which TCP need not hand to the dissector again: hence a dissector after all others.
local halvo_end = Proto("halvo_end", "Halvo line protocol, end of capture")

function halvo_end.dissector(_, pinfo, tree)
    local sender = pinfo.visited and unended_in[pinfo.number]
    if not sender then
        return
    end
    local text = string.format("incomplete line: %d bytes, no line feed", unended[sender].bytes)
    local item = tree:add(halvo)
    item:set_text("Halvo line protocol: " .. text)
    item:add_proto_expert_info(e.incomplete, "Incomplete line: " .. unended[sender].bytes .. " bytes, no line feed")
    pinfo.cols.info:append(" [" .. text .. "]")
end

register_postdissector(halvo_end)

-- A connection on another port is ours when its first line is the raw handshake line.
local function looks_like_first_line(tvb)
    local head = tvb:raw(0, math.min(tvb:len(), HEURISTIC_WINDOW))
    local line = "^" .. PROTOCOL_PREFIX .. "[%w%-_+/=]*"
    return head:match(line .. "\r?\n") ~= nil or head:match(line .. "$") ~= nil
end

local function heuristic(tvb, pinfo, tree)
    if tvb:len() < #PROTOCOL_PREFIX or not looks_like_first_line(tvb) then
        return false
    end
    pinfo.conversation = halvo
    halvo.dissector(tvb, pinfo, tree)
    return true
end

local registered_port = 0

local function register_port()
    local ports = DissectorTable.get("tcp.port")
    if registered_port ~= 0 then
        ports:remove(registered_port, halvo)
    end
    registered_port = halvo.prefs.port
    if registered_port ~= 0 then
        ports:add(registered_port, halvo)
    end
end

halvo.prefs_changed = register_port
register_port()
halvo:register_heuristic("tcp", heuristic)
