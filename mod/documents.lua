-- The full and the live export, and the comparison that keeps an unchanged party from being
-- written again.

local pcall, type, tostring, ipairs, pairs = pcall, type, tostring, ipairs, pairs
local log, logf, located = prelude.log, prelude.logf, prelude.located
local get, num = guarded.get, guarded.num
local monotonicMs, stringify = lookups.monotonicMs, lookups.stringify
local getPartyEntities, readUuid, readName = party.getPartyEntities, party.readUuid,
  party.readName
local keepPortraits, readSummonedBy, readState = party.keepPortraits, party.readSummonedBy,
  party.readState
local readRegion, readEnvironment = party.readRegion, party.readEnvironment
local readApprovals, readModContext = party.readApprovals, party.readModContext
local readCampSupplies = inventory.readCampSupplies
local readMember = member.readMember
local pause, resumeShare, budgetNow, elapsed = budget.pause, budget.resumeShare, budget.now,
  budget.elapsed
local inShare, canSpread = budget.inShare, budget.canSpread

local SCHEMA_VERSION = 2
local FULL_FILE = "divod-avuvuviv.json"
local LIVE_FILE = "party-live.json"

-- What the last exports that passed the comparison held. The full one: the document's text
-- without the members' record lists (`RECORD_LISTS`) and action resources, without the mods and
-- without the times, in parts (`comparisonText`); those lists and resources, member by member and
-- by name; and the mods. The live one: its text without the time.
local lastExport = { text = nil, recordLists = nil, mods = nil, live = nil }

local function clockEpoch()
  return Ext.Timer.ClockEpoch()
end

-- The game's wall clock gives whole seconds since 1970 (UTC); the sandbox has no `os.date`, so
-- the calendar date is worked out here (days to civil date, proleptic Gregorian).
local function capturedAt()
  local ok, epoch = pcall(clockEpoch)
  epoch = ok and num(epoch) and math.tointeger(math.floor(epoch)) or nil
  if epoch == nil or epoch < 0 then
    return nil
  end
  local days, secs = epoch // 86400, epoch % 86400
  local z = days + 719468
  local era = z // 146097
  local doe = z - era * 146097
  local yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
  local doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
  local mp = (5 * doy + 2) // 153
  local day = doy - (153 * mp + 2) // 5 + 1
  local month = mp < 10 and mp + 3 or mp - 9
  local year = yoe + era * 400 + (month <= 2 and 1 or 0)
  return string.format("%04d-%02d-%02dT%02d:%02d:%02d.000Z", year, month, day, secs // 3600,
    secs % 3600 // 60, secs % 60)
end

local function saveFile(name, content)
  -- A false result is a failed write as much as an error is.
  return Ext.IO.SaveFile(name, content) ~= false
end

local function writeFile(name, content)
  local ok, saved = pcall(saveFile, name, content)
  return ok and saved
end

-- The member lists that hold most of the document's text (a member may carry 250 boosts), and
-- every key their records can hold, each set where the record is made (`boostEntryAtOnce`,
-- `boostEntry`, `readBoostSlots`, `readItems`, `readPassives`, `readSpells`, `readStatuses`).
-- Their values are texts, numbers and booleans as the game's fields give them; an engine object
-- (which would not outlive its read) compares unequal, so a spell or status list holding one stays
-- in the text. The action resources and the mods (`MOD_KEYS`, `readModContextOnce`) are compared
-- outside the text too.
local RECORD_LISTS = {
  { "boosts", { "boost", "args", "causeType", "cause", "source" } },
  { "items", { "statsId", "name", "icon", "uuid", "value", "quantity", "rarity", "equipped", "slot",
    "slotIndex" } },
  { "passives", { "id", "name", "displayName", "icon", "hidden" } },
  { "spells", { "id", "name", "displayName", "level", "school", "icon", "prepared", "source" } },
  { "statuses", { "id", "name", "displayName", "icon" } },
}
local MOD_KEYS = { "uuid", "name", "author", "version" }

-- Action resources by name, each an amount and a maximum (numbers, `readActionResources`).
local function sameAmounts(a, b)
  if a == b then
    return true
  end
  if a == nil or b == nil then
    return false
  end
  local n = 0
  for key, x in pairs(a) do
    local y = b[key]
    if y == nil or x.amount ~= y.amount or x.max ~= y.max then
      return false
    end
    n = n + 1
  end
  for _ in pairs(b) do
    n = n - 1
  end
  return n == 0
end

local function sameRecords(a, b, keys)
  if a == b then
    return true
  end
  if a == nil or b == nil or #a ~= #b then
    return false
  end
  for i = 1, #a do
    local x, y = a[i], b[i]
    if x ~= y then
      for j = 1, #keys do
        local key = keys[j]
        if x[key] ~= y[key] then
          return false
        end
      end
    end
  end
  return true
end

-- `lists` holds a table per member: its record lists by name, and its action resources.
local function sameRecordLists(lists, last)
  if last == nil or #lists ~= #last then
    return false
  end
  for i = 1, #lists do
    local now, before = lists[i], last[i]
    for _, kind in ipairs(RECORD_LISTS) do
      if not sameRecords(now[kind[1]], before[kind[1]], kind[2]) then
        return false
      end
    end
    if not sameAmounts(now.actionResources, before.actionResources) then
      return false
    end
  end
  return true
end

-- Takes the record lists out of the members, for the comparison's text; a list in
-- `listsWithObjects` stays.
local function takeRecordLists(members, listsWithObjects)
  local lists = {}
  for i, m in ipairs(members) do
    local taken = {}
    for _, kind in ipairs(RECORD_LISTS) do
      local name = kind[1]
      local list = m[name]
      if not listsWithObjects[list] then
        taken[name] = list
        m[name] = nil
      end
    end
    taken.actionResources, m.actionResources = m.actionResources, nil
    lists[i] = taken
  end
  return lists
end

local function putRecordLists(members, lists)
  for i, m in ipairs(members) do
    local taken = lists[i]
    for _, kind in ipairs(RECORD_LISTS) do
      local name = kind[1]
      if taken[name] ~= nil then
        m[name] = taken[name]
      end
    end
    if taken.actionResources ~= nil then
      m.actionResources = taken.actionResources
    end
  end
end

-- Reads the party into a document, pausing between members (and between items) when the
-- export is spread over frames: only entities are held across a pause.
local function readDocument()
  local listsWithObjects = {}
  local entities, method = getPartyEntities()
  logf("found %d party entities via %s", #entities, method)

  local members, partyGold = {}, nil
  local lastLists = lastExport.recordLists
  for i, e in ipairs(entities) do
    pause()
    local m, gold = readMember(e, lastLists and lastLists[i], listsWithObjects)
    members[#members + 1] = m
    if gold ~= nil then
      partyGold = (partyGold or 0) + gold
    end
    logf("  %s  L%s %s  HP %s/%s  spells=%s items=%s gold=%s", tostring(m.name), tostring(m.level),
      tostring(m.className or "?"), tostring(m.currentHp), tostring(m.maxHp),
      tostring(m.spells and #m.spells or 0), tostring(m.items and #m.items or 0),
      tostring(m.gold or 0))
  end
  keepPortraits()
  pause()

  local environment = {}
  if entities[1] ~= nil then
    environment = readEnvironment(entities[1])
  end
  for _, m in ipairs(members) do
    if m.state.inCombat == true then
      environment.inCombat = true
    end
    for _, tag in ipairs(m.tags or {}) do
      if tag == "IN_CAMP" then
        environment.inCamp = true
      end
    end
  end

  -- The approvals and the camp's supplies each look through the whole world.
  local meta = readModContext()
  pause()
  local approvals = readApprovals(entities)
  pause()
  local doc = {
    schema = SCHEMA_VERSION,
    trigger = "Manual",
    save = { name = "Live sync" },
    meta = meta,
    environment = environment,
    party = { gold = partyGold, members = members },
    quests = {},
    approvals = approvals,
    campSupplies = readCampSupplies(),
    decisions = {},
  }
  return { doc = doc, members = members, listsWithObjects = listsWithObjects }
end

-- Where a record list stands in for itself while the rest of the document is written out.
local LIST_MARK = "@divod-avuvuviv:%d:%s@"
-- Records written out at a time when the text is made in shares of frames.
local RECORDS_AT_ONCE = 10
-- The longest text one share of the joining makes at first; each round of joining makes texts
-- sixteen times as long, until at most sixteen are left.
local JOIN_BYTES = 64 * 1024

-- Adds to `pieces` a record list's text as the writer gives it where each of its lines is
-- indented by `indent`, made `RECORDS_AT_ONCE` records at a time with a pause between: the
-- writer puts an array as "[", then ",\n" between its elements, then "\n]".
local function addListText(pieces, list, indent)
  local n = #list
  pieces[#pieces + 1] = "["
  for first = 1, n, RECORDS_AT_ONCE do
    local text = stringify({ table.unpack(list, first, math.min(first + RECORDS_AT_ONCE - 1, n)) })
    if first > 1 then
      pieces[#pieces + 1] = ","
    end
    pieces[#pieces + 1] = (text:sub(2, -3):gsub("\n", "\n" .. indent))
    pause()
  end
  pieces[#pieces + 1] = "\n" .. indent .. "]"
end

-- Whether the writer writes `list` as an array of its elements: a table with no key but 1..#list.
local function isArray(list)
  if type(list) ~= "table" or #list == 0 then
    return false
  end
  local n = 0
  for _ in pairs(list) do
    n = n + 1
  end
  return n == #list
end

-- The document's text as one `stringify` gives it, in pieces made in shares: the members' record
-- lists, which hold most of it, are each written a part at a time, and the rest of the document
-- with a mark in place of each; the marks are then replaced. Pauses between the parts.
local function stringifyInShares(doc, members)
  local marks = {}
  for i, m in ipairs(members) do
    for _, kind in ipairs(RECORD_LISTS) do
      local list = m[kind[1]]
      if isArray(list) then
        local mark = string.format(LIST_MARK, i, kind[1])
        marks[#marks + 1] = { member = m, name = kind[1], list = list, mark = mark }
        m[kind[1]] = mark
      end
    end
  end
  local ok, skeleton = pcall(stringify, doc)
  for _, mark in ipairs(marks) do
    mark.member[mark.name] = mark.list
  end
  if not ok then
    error(skeleton, 0)
  end
  pause()
  for _, mark in ipairs(marks) do
    local quoted = '"' .. mark.mark .. '"'
    local at = skeleton:find(quoted, 1, true)
    if at == nil then
      error("a record list's mark is missing from the document's text")
    end
    mark.at, mark.stop = at, at + #quoted
  end
  table.sort(marks, function(a, b)
    return a.at < b.at
  end)
  local pieces, from = {}, 1
  for _, mark in ipairs(marks) do
    pieces[#pieces + 1] = skeleton:sub(from, mark.at - 1)
    local lineStart = mark.at
    while lineStart > 1 and skeleton:sub(lineStart - 1, lineStart - 1) ~= "\n" do
      lineStart = lineStart - 1
    end
    addListText(pieces, mark.list, skeleton:match("^ *", lineStart))
    from = mark.stop
  end
  pieces[#pieces + 1] = skeleton:sub(from)
  return pieces
end

-- Joins `pieces` into one text, a share at a time: each round joins runs of neighbouring pieces
-- into texts of up to a length, which grows sixteenfold from round to round, pausing between; the
-- last sixteen or fewer are joined at once, each byte copied once. A frame thus never copies the
-- whole document more than once.
local function joinInShares(pieces)
  local limit = JOIN_BYTES
  while #pieces > 16 do
    local joined, run, runBytes = {}, {}, 0
    for _, piece in ipairs(pieces) do
      if #run > 0 and runBytes + #piece > limit then
        joined[#joined + 1] = #run == 1 and run[1] or table.concat(run)
        run, runBytes = {}, 0
        pause()
      end
      run[#run + 1] = piece
      runBytes = runBytes + #piece
    end
    joined[#joined + 1] = #run == 1 and run[1] or table.concat(run)
    pieces = joined
    limit = limit * 16
    pause()
  end
  local p = pieces
  for i = #p + 1, 16 do
    p[i] = ""
  end
  return p[1] .. p[2] .. p[3] .. p[4] .. p[5] .. p[6] .. p[7] .. p[8] .. p[9] .. p[10] .. p[11]
    .. p[12] .. p[13] .. p[14] .. p[15] .. p[16]
end

-- What the longest part of the last comparison's text took to make, the last comparison of the
-- records and the last writing of a text made in shares: each is kept free of the frame's share
-- before it starts.
local partUs, recordsUs, writeUs = 0, 0, 0

local function sameTexts(a, b)
  if b == nil or #a ~= #b then
    return false
  end
  for i = 1, #a do
    if a[i] ~= b[i] then
      return false
    end
  end
  return true
end

-- The text the comparison reads, in parts made with a pause before each: the document without
-- its members, then each member. The record lists, the action resources and the mods are out of
-- the document meanwhile (they are compared record by record). Equal parts make equal documents.
-- Nil when the writer fails on a part.
local function comparisonText(doc, members)
  local parts, longest = {}, 0
  for i = 0, #members do
    pause(partUs)
    local started = budgetNow()
    local ok, text
    if i == 0 then
      doc.party.members = nil
      ok, text = pcall(stringify, doc)
      doc.party.members = members
    else
      ok, text = pcall(stringify, members[i])
    end
    if not ok or type(text) ~= "string" then
      return nil
    end
    parts[#parts + 1] = text
    longest = math.max(longest, elapsed(started) or 0)
  end
  partUs = longest
  return parts
end

-- Compares a document just read with the last export's and writes it unless `skipUnchanged`
-- finds it the same. Within a run spread over frames, the text to write is made in shares too;
-- the file is written whole at the end, or not at all.
local function finishExport(read, skipUnchanged)
  local doc, members, listsWithObjects = read.doc, read.members, read.listsWithObjects

  -- The record lists, the action resources and the mods are compared with the last export's
  -- record by record, and only the rest of the document is written out as text for the
  -- comparison. Equal parts make equal text.
  local recordLists = takeRecordLists(members, listsWithObjects)
  local mods = doc.meta.mods
  doc.meta.mods = nil
  local rest = comparisonText(doc, members)
  doc.meta.mods = mods
  putRecordLists(members, recordLists)
  if rest == nil then
    log("failed to stringify payload")
    return
  end
  pause(recordsUs)
  local started = budgetNow()
  local unchanged = skipUnchanged == true and sameTexts(rest, lastExport.text)
    and sameRecords(mods, lastExport.mods, MOD_KEYS)
    and sameRecordLists(recordLists, lastExport.recordLists)
  recordsUs = elapsed(started) or recordsUs
  if unchanged then
    return
  end
  pause()

  -- The times go in after the comparison, so that an unchanged party compares equal.
  doc.capturedAt = capturedAt()
  doc.meta.mono = monotonicMs()
  local stamped, payload
  local inPieces = inShare()
  if inPieces then
    stamped, payload = pcall(stringifyInShares, doc, members)
  else
    stamped, payload = pcall(stringify, doc)
  end
  if not stamped or type(payload) ~= (inPieces and "table" or "string") then
    log("failed to stringify payload")
    return
  end
  local writing = nil
  if inPieces then
    payload = joinInShares(payload)
    pause(writeUs)
    writing = budgetNow()
  end
  lastExport.text, lastExport.recordLists, lastExport.mods = rest, recordLists, mods
  local wrote = writeFile(FULL_FILE, payload)
  writeUs = elapsed(writing) or writeUs
  logf("wrote divod-avuvuviv.json=%s (%d members)", tostring(wrote), #members)
end

-- Reads the party and writes it unless `skipUnchanged` finds it the same as the last export; in
-- one go outside a run spread over frames. Within one, `job.force` (the player asked meanwhile)
-- has it written even when unchanged.
local function export(skipUnchanged, job)
  local read = readDocument()
  finishExport(read, skipUnchanged == true and not (job ~= nil and job.force))
end

-- The export that runs while the frames drive it: at most one at a time. `force` is set when the
-- player asks while it runs: it then writes even an unchanged party. `spreadOverFrames` is set
-- while the game's frames drive capture (the Tick event); without them, each export runs at once.
local running = nil
local spreadOverFrames = false
-- Gives the running export this frame's share; true when it had one to give.
local function continueExport()
  local job = running
  if job == nil then
    return false
  end
  local ok, err = resumeShare(job.co, spreadOverFrames)
  if not ok then
    log(job.failure .. tostring(located(err)))
  end
  if coroutine.status(job.co) == "dead" then
    running = nil
  end
  return true
end

-- Starts an export unless one is running (which then writes even an unchanged party when the
-- player asks, `skipUnchanged` false); its first share runs now unless `later`.
local function requestExport(skipUnchanged, failure, later)
  if running ~= nil then
    if skipUnchanged ~= true then
      running.force = true
    end
    return
  end
  local job = { force = false, failure = failure }
  job.co = coroutine.create(function()
    export(skipUnchanged, job)
  end)
  running = job
  if not later then
    continueExport()
  end
end

local function setSpreadOverFrames(on)
  spreadOverFrames = on == true and canSpread
end

-- Rounding to 0.1 keeps a party that stands still from rewriting the file.
local function round1(n)
  return math.floor(n * 10 + 0.5) / 10
end

local function exportLive()
  local entities = getPartyEntities()
  if #entities == 0 then
    return
  end
  local members, inCombat = {}, nil
  for _, e in ipairs(entities) do
    if readSummonedBy(e) == nil then
      local state = readState(e)
      local health = get(e, "Health")
      local entry = {
        uuid = readUuid(e),
        name = readName(e),
        floor = state.floor,
        hp = num(get(health, "Hp")),
        maxHp = num(get(health, "MaxHp")),
        downed = state.downed,
        sneaking = state.sneaking,
      }
      local p = state.position
      if p ~= nil and type(p.x) == "number" and type(p.y) == "number" and type(p.z) == "number" then
        entry.pos = { round1(p.x), round1(p.y), round1(p.z) }
      end
      if state.inCombat then
        inCombat = true
      end
      members[#members + 1] = entry
    end
  end
  if #members == 0 then
    return
  end

  local body = { region = readRegion(entities[1]), inCombat = inCombat, members = members }
  local ok, payload = pcall(stringify, body)
  if not ok or type(payload) ~= "string" or payload == lastExport.live then
    return
  end
  lastExport.live = payload
  body.mono = monotonicMs()
  local stamped, withMono = pcall(stringify, body)
  if stamped and type(withMono) == "string" then
    writeFile(LIVE_FILE, withMono)
  end
end

local function runManualExport()
  local ok, err = pcall(requestExport, false, "export failed: ")
  if not ok then
    log("export failed: " .. tostring(located(err)))
  end
end

return {
  capturedAt = capturedAt, writeFile = writeFile, export = export, exportLive = exportLive,
  runManualExport = runManualExport, requestExport = requestExport,
  continueExport = continueExport, setSpreadOverFrames = setSpreadOverFrames,
}
