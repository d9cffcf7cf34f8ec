-- Divod Avuvuviv: captures the party's character sheets and positions for the companion web app.
--
-- Runs in the Script Extender's client Lua context. Every access to the game is a read, made under
-- a protected call, so a missing component or field costs only its own value. The only files it
-- writes are its two documents in the Script Extender data folder.

if _G.__DIVOD_AVUVUVIV_LOADED then
  return "already-loaded"
end
_G.__DIVOD_AVUVUVIV_LOADED = true

-- The base functions every read goes through, as locals: a global is a table lookup per use.
local pcall, type, tostring, ipairs, pairs, next = pcall, type, tostring, ipairs, pairs, next
local HUGE = math.huge

local SCHEMA_VERSION = 2
local ZERO_UUID = "00000000-0000-0000-0000-000000000000"
local FLAG_FILE = "live-sync.flag"
local FULL_FILE = "divod-avuvuviv.json"
local LIVE_FILE = "party-live.json"
local SYNC_INTERVAL_MS = 5000
local FLAG_CHECK_MS = 2000
local FLAG_STALE_MS = 5 * 60 * 1000
local DEFAULT_FRAME_MS = 33
local MAX_FRAME_SECONDS = 10
local MIN_FULL_MS = 1000
local MIN_LIVE_MS = 250
local PROBE_SLOTS = 64
local MAX_BOOSTS = 250
local LOG_PREFIX = "[DivodAvuvuviv] "
-- Typed as `!divod_avuvuviv` in the Script Extender console; the game has no chat event to hook.
local CONSOLE_COMMAND = "divod_avuvuviv"
local CHECK_COMMAND = "divod_avuvuviv_check"
local CHECK_FILE = "divod-avuvuviv-check.json"

local ABILITY_KEYS = { "str", "dex", "con", "int", "wis", "cha" }

local SPELL_PREFIXES = {
  "Target_", "Projectile_", "Shout_", "Zone_", "Throw_", "Rush_", "Teleportation_", "Wall_",
  "Cone_", "Rain_", "Storm_", "Dome_",
}

-- `Value.Rarity` is the game's ItemDataRarity number: 0 Common, 1 Unique, 2 Uncommon, 3 Rare,
-- 4 Epic, 5 Legendary, 6 Divine, 7 Sentinel. The web app knows five grades by these words (Epic
-- is the grade the game's item cards call Very Rare); a unique item, and any grade without a
-- word, keeps its number, as an unknown number does.
local RARITY = {
  [0] = "Common", [2] = "Uncommon", [3] = "Rare", [4] = "VeryRare", [5] = "Legendary",
}

local EQUIP_SLOTS = {
  [0] = "Helmet", [1] = "Breast", [2] = "Cloak", [3] = "MeleeMainHand", [4] = "MeleeOffHand",
  [5] = "RangedMainHand", [6] = "RangedOffHand", [7] = "Ring", [8] = "Underwear", [9] = "Boots",
  [10] = "Gloves", [11] = "Amulet", [12] = "Ring2", [13] = "Wings", [14] = "Horns",
  [15] = "Overhead", [16] = "MusicalInstrument", [17] = "VanityBody", [18] = "VanityBoots",
}

-- `Resistances.Resistances` is indexed by DamageType + 1: element 1 is DamageType None, which no
-- damage has, and element i + 1 belongs to DAMAGE_TYPES[i].
local DAMAGE_TYPES = {
  "Slashing", "Piercing", "Bludgeoning", "Acid", "Thunder", "Necrotic", "Fire", "Lightning", "Cold",
  "Psychic", "Poison", "Radiant", "Force",
}

-- The stats component names Intelligence as everyone's casting ability, so the class decides.
local CASTING_ABILITY = {
  Wizard = "Intelligence",
  Cleric = "Wisdom", Druid = "Wisdom", Ranger = "Wisdom",
  Bard = "Charisma", Paladin = "Charisma", Sorcerer = "Charisma", Warlock = "Charisma",
}

-- The SpellSourceType labels of learned spells, and the name each has in the document.
local REAL_SPELL_SOURCES = {
  ProgressionClass = "ProgressionClass", ProgressionSubClass = "ProgressionSubClass",
  Feat = "Feat", ProgressionRace = "Race",
}

local BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

-- What the last full export that passed the comparison held: the document's text without the
-- members' record lists (`RECORD_LISTS`) and action resources, without the mods and without the
-- times; those lists and resources, member by member and by name; and the mods.
local lastFull = { text = nil, recordLists = nil, mods = nil }
local lastLiveStr = nil

local autoState = {
  flagActive = false,
  flagContent = nil,
  flagChangedAt = 0,
  sinceFlagCheck = FLAG_CHECK_MS,
  sinceExport = 0,
  sinceLiveExport = 0,
  fullMs = SYNC_INTERVAL_MS,
  liveMs = 0,
}

------------------------------------------------------------------------------------------------
-- Shared helpers
------------------------------------------------------------------------------------------------

local function safe(fn, fallback)
  local ok, value = pcall(fn)
  if ok then
    return value
  end
  return fallback
end

local function log(msg)
  pcall(function()
    Ext.Utils.Print(LOG_PREFIX .. tostring(msg))
  end)
end

-- Formats and logs without ever raising: a value that does not fit its placeholder must not turn
-- a log line into an error inside the game's frame.
local function logf(fmt, ...)
  local ok, msg = pcall(string.format, fmt, ...)
  if not ok then
    msg = fmt
  end
  log(msg)
end

-- Field walks run under pcall without a closure per read: the readers below make thousands of
-- them per export. A walk stops at the first step that gives nil, as a raise would have ended it,
-- without the cost of raising (most members lack some of the components read).
local function walk(o, a, b, c, d)
  o = o[a]
  if o == nil or b == nil then
    return o
  end
  o = o[b]
  if o == nil or c == nil then
    return o
  end
  o = o[c]
  if o == nil or d == nil then
    return o
  end
  return o[d]
end

local function get(o, a, b, c, d)
  local ok, value = pcall(walk, o, a, b, c, d)
  if ok then
    return value
  end
  return nil
end

-- Many reads of one object under one protected call. `reads` lists { key, path… }; `out[key]`
-- becomes what `get(o, path…)` gives. The reads run unguarded until one raises; that one gives
-- nil and the rest go on from the next, so one protected call serves a whole record.
local readAt = 1

local function readFrom(o, reads, out)
  for i = readAt, #reads do
    readAt = i
    local r = reads[i]
    out[r[1]] = walk(o, r[2], r[3], r[4], r[5])
  end
  readAt = #reads + 1
end

local function readAll(o, reads, out)
  readAt = 1
  while readAt <= #reads do
    if not pcall(readFrom, o, reads, out) then
      out[reads[readAt][1]] = nil
      readAt = readAt + 1
    end
  end
  return out
end

-- Only finite numbers: the game's JSON writer turns NaN and infinities into text that no reader
-- accepts, and one such value would cost the whole document.
local function num(v)
  if type(v) == "number" and v == v and v ~= HUGE and v ~= -HUGE then
    return v
  end
  return nil
end

local function text(v)
  if v == nil then
    return nil
  end
  if type(v) == "string" then
    return v
  end
  local ok, s = pcall(tostring, v)
  if ok then
    return s
  end
  return nil
end

local function nonEmpty(v)
  if v == "" then
    return nil
  end
  return v
end

local function lengthOf(arr)
  return #arr
end

-- The probes of one list run in one protected call; `probeAt` tells where an error stopped them,
-- so that only the failing slot is skipped. A protected call per slot would multiply the cost of
-- the hundreds of lists an export walks.
local probeAt = 0

local function probeSlots(arr, out, last)
  for i = probeAt, last do
    probeAt = i
    local v = arr[i]
    if v ~= nil then
      out[#out + 1] = v
    end
  end
  probeAt = last + 1
end

-- The last slot worth probing in an engine array: one past its length when the length reads;
-- for a length of 0, slot 1 when slots 0 and 1 are empty (an empty list, the common case, costs
-- two reads); else the whole probe window.
local function lastSlotToProbe(arr)
  local ok, n = pcall(lengthOf, arr)
  if ok and type(n) == "number" then
    if n > 0 then
      return n + 1
    end
    if n == 0 and get(arr, 0) == nil and get(arr, 1) == nil then
      return 1
    end
  end
  return PROBE_SLOTS - 1
end

-- `lastSlotToProbe` unguarded, and -1 for a list that is plainly empty; raises when a read does.
local function lastSlotAtOnce(arr)
  local n = #arr
  if type(n) == "number" then
    if n > 0 then
      return n + 1
    end
    if n == 0 and arr[0] == nil and arr[1] == nil then
      return -1
    end
  end
  return PROBE_SLOTS - 1
end

-- The whole probe unguarded: the length, then the slots; raises when any read does, and then the
-- guarded probes below take over.
local function probeAtOnce(arr, out)
  local count = #out
  for i = 0, lastSlotAtOnce(arr) do
    local v = arr[i]
    if v ~= nil then
      count = count + 1
      out[count] = v
    end
  end
end

local function toList(arr)
  if arr == nil then
    return nil
  end
  local out = {}
  if pcall(probeAtOnce, arr, out) then
    return out
  end
  out = {}
  local last = lastSlotToProbe(arr)
  probeAt = 0
  while probeAt <= last do
    if not pcall(probeSlots, arr, out, last) then
      probeAt = probeAt + 1
    end
  end
  return out
end

-- A bitmask's length counts its set flags, so one that reads 0 holds none: no probing for the
-- flags of the many empty ones (most damage types have no resistance).
local function labelsOf(flags)
  if flags == nil then
    return nil
  end
  local ok, n = pcall(lengthOf, flags)
  if ok and n == 0 then
    return {}
  end
  return toList(flags)
end

local function walkPairs(proxy, fn)
  for k, v in pairs(proxy) do
    fn(k, v)
  end
end

local function eachPair(proxy, fn)
  if proxy == nil then
    return
  end
  pcall(walkPairs, proxy, fn)
end

local function entityGet(h)
  return Ext.Entity.Get(h)
end

-- Engine objects are all userdata; only an entity has `GetAllComponents`, and asking any other
-- object for it raises, hence the guarded read.
local function isEntity(v)
  return type(v) == "userdata" and get(v, "GetAllComponents") ~= nil
end

-- The game hands entity references out as entity objects. A text is looked up as a UUID; a
-- number never is, because `Ext.Entity.Get` takes a number for a network id and would answer
-- with an unrelated entity.
local function resolveEntity(h)
  if isEntity(h) then
    return h
  end
  if type(h) ~= "string" then
    return nil
  end
  local ok, e = pcall(entityGet, h)
  if ok then
    return e
  end
  return nil
end

local function staticGet(uuid, dataType)
  return Ext.StaticData.Get(uuid, dataType)
end

-- Static data, stats entries and translations do not change while the game runs, so each is
-- looked up once per Lua state; `false` remembers a lookup that found nothing.
local namesByType = {}

local function lookupName(uuid, dataType)
  local ok, record = pcall(staticGet, uuid, dataType)
  if not ok or record == nil then
    return nil
  end
  local name = get(record, "Name")
  if type(name) == "string" and name ~= "" then
    return name
  end
  return nil
end

local function resolveName(uuid, dataType)
  if type(uuid) ~= "string" or uuid == "" or uuid == ZERO_UUID then
    return nil
  end
  local names = namesByType[dataType]
  if names == nil then
    names = {}
    namesByType[dataType] = names
  end
  local name = names[uuid]
  if name == nil then
    name = lookupName(uuid, dataType) or false
    names[uuid] = name
  end
  return name or nil
end

local function translate(handle)
  return Ext.Loca.GetTranslatedString(handle)
end

local translations = {}

local function resolveLoca(handle)
  if type(handle) ~= "string" or handle == "" then
    return nil
  end
  local translated = translations[handle]
  if translated == nil then
    local ok, s = pcall(translate, handle)
    translated = ok and type(s) == "string" and s ~= "" and s or false
    translations[handle] = translated
  end
  return translated or nil
end

-- A spell's name without its kind, by prototype: worked out once per prototype.
local cleanSpells = {}

local function cleanSpell(proto)
  if type(proto) ~= "string" then
    return nil
  end
  local name = cleanSpells[proto]
  if name ~= nil then
    return name
  end
  name = proto
  for _, prefix in ipairs(SPELL_PREFIXES) do
    if proto:sub(1, #prefix) == prefix then
      name = proto:sub(#prefix + 1)
      break
    end
  end
  cleanSpells[proto] = name
  return name
end

local function base64encode(data)
  if type(data) ~= "string" or data == "" then
    return nil
  end
  local out = {}
  for i = 1, #data, 3 do
    local a, b, c = data:byte(i, i + 2)
    local n = a * 65536 + (b or 0) * 256 + (c or 0)
    local c1 = n >> 18
    local c2 = (n >> 12) & 63
    local c3 = (n >> 6) & 63
    local c4 = n & 63
    out[#out + 1] = BASE64_ALPHABET:sub(c1 + 1, c1 + 1) .. BASE64_ALPHABET:sub(c2 + 1, c2 + 1)
      .. (b and BASE64_ALPHABET:sub(c3 + 1, c3 + 1) or "=")
      .. (c and BASE64_ALPHABET:sub(c4 + 1, c4 + 1) or "=")
  end
  return table.concat(out)
end

local function monotonicMs()
  local ok, t = pcall(function()
    return Ext.Utils.MonotonicTime()
  end)
  if ok and type(t) == "number" then
    return t
  end
  return 0
end

local function stringify(value)
  return Ext.Json.Stringify(value)
end

local function parseJson(s)
  return Ext.Json.Parse(s)
end

local function allWith(component)
  return Ext.Entity.GetAllEntitiesWithComponent(component)
end

local function statsGet(id)
  return Ext.Stats.Get(id)
end

local function callGet(obj)
  return obj:Get()
end

local function componentOf(entity, name)
  return entity:GetComponent(name)
end

-- `DisplayName.Name:Get()` of an entity, nil when any step fails.
local function displayNameOf(e)
  local name = get(e, "DisplayName", "Name")
  if name == nil then
    return nil
  end
  local ok, s = pcall(callGet, name)
  if ok then
    return s
  end
  return nil
end

-- The name under which an owner, a granting item or a companion is shown.
local function entityName(e)
  if e == nil then
    return nil
  end
  local custom = get(e, "CustomName", "Name")
  if custom ~= nil then
    return custom
  end
  return displayNameOf(e)
end

local function firstOf(list)
  if type(list) ~= "table" then
    return nil
  end
  return list[1]
end

------------------------------------------------------------------------------------------------
-- Party and member records
------------------------------------------------------------------------------------------------

local function hasComponent(e, name)
  return get(e, name) ~= nil
end

local function getPartyEntities()
  local members = safe(function()
    return allWith("PartyMember")
  end)
  if type(members) == "table" and next(members) ~= nil then
    local list = toList(members)
    if #list > 0 then
      return list, "PartyMember"
    end
  end
  local characters = safe(function()
    return allWith("IsCharacter")
  end)
  local players = {}
  if type(characters) == "table" then
    for _, e in ipairs(toList(characters)) do
      if hasComponent(e, "Player") then
        players[#players + 1] = e
      end
    end
  end
  if #players > 0 then
    return players, "Player-filter"
  end
  return {}, "none"
end

local function readUuid(e)
  local uuid = get(e, "Uuid", "EntityUuid")
  if uuid ~= nil then
    return uuid
  end
  return text(e) or ""
end

local function readName(e)
  local custom = get(e, "CustomName", "Name")
  if custom ~= nil then
    return custom
  end
  local name = get(e, "DisplayName", "Name")
  if name ~= nil then
    if get(name, "Get") ~= nil then
      local ok, s = pcall(callGet, name)
      if ok and s ~= nil then
        return s
      end
    end
    -- Only a plain text stands in: an engine object here would make the whole document
    -- unserialisable and cost the rest of the party.
    if type(name) == "string" then
      return name
    end
  end
  return "Unknown"
end

-- The encoded portraits of the last export and of this one, by their bytes: a portrait rarely
-- changes, and encoding one is the longest loop of a member's record. Only the portraits of the
-- last export are kept.
local lastPortraits, portraits = {}, {}

local function readPortrait(e)
  local portrait = nil
  local bytes = get(e, "CustomIcon", "Icon")
  if type(bytes) == "string" and bytes ~= "" then
    portrait = lastPortraits[bytes] or portraits[bytes] or base64encode(bytes)
    portraits[bytes] = portrait
  end
  return portrait, get(e, "GameObjectVisual", "Icon")
end

local function keepPortraits()
  lastPortraits, portraits = portraits, lastPortraits
  for bytes in pairs(portraits) do
    portraits[bytes] = nil
  end
end

local function readAbilities(e)
  local scores = {}
  for _, v in ipairs(toList(get(e, "Stats", "Abilities")) or {}) do
    if type(v) == "number" then
      scores[#scores + 1] = v
    end
  end
  if #scores == 0 then
    return nil
  end
  -- Seven values carry the engine's empty slot before Strength.
  local start = (#scores >= 7) and 2 or 1
  local abilities = {}
  for i, key in ipairs(ABILITY_KEYS) do
    abilities[key] = scores[start + i - 1] or 0
  end
  return abilities
end

local function readClasses(e)
  local out = {}
  for _, c in ipairs(toList(get(e, "Classes", "Classes")) or {}) do
    local classId = get(c, "ClassUUID")
    local subclassId = get(c, "SubClassUUID")
    local level = get(c, "Level")
    if classId ~= nil or level ~= nil then
      local entry = {
        classId = classId,
        class = resolveName(classId, "ClassDescription") or classId,
        level = level,
      }
      if subclassId ~= nil and subclassId ~= ZERO_UUID then
        entry.subclassId = subclassId
        entry.subclass = resolveName(subclassId, "ClassDescription") or subclassId
      end
      out[#out + 1] = entry
    end
  end
  if #out == 0 then
    return nil
  end
  return out
end

local function primaryClass(classes)
  if classes == nil then
    return nil
  end
  local primary = classes[1]
  local best = num(primary.level) or 0
  for i = 2, #classes do
    local level = num(classes[i].level) or 0
    if level > best then
      primary, best = classes[i], level
    end
  end
  return primary
end

local function readTags(e)
  local out, seen = {}, {}
  for _, tag in ipairs(toList(get(e, "Tag", "Tags")) or {}) do
    local uuid = text(tag)
    if uuid ~= nil then
      local name = resolveName(uuid, "Tag") or uuid
      if not seen[name] then
        seen[name] = true
        out[#out + 1] = name
      end
    end
  end
  if #out == 0 then
    return nil
  end
  return out
end

local function readSummonedBy(e)
  local summon = get(e, "IsSummon")
  if summon == nil then
    return nil
  end
  -- A summoner that is gone is still an entity, only a nameless one: the owner names it then.
  return entityName(resolveEntity(get(summon, "Summoner")))
    or entityName(resolveEntity(get(summon, "Owner")))
end

local SENSE_READS = {
  { "darkvision", "SightData", "DarkvisionRange" }, { "darkvision2", "Sight", "DarkvisionRange" },
  { "sightRange", "SightData", "Sight" }, { "sightRange2", "Sight", "Sight" },
  { "hearing", "Hearing", "Hearing" },
}
local senseValues = {}

local function readSenses(e)
  local r = readAll(e, SENSE_READS, senseValues)
  local senses = {
    darkvision = num(r.darkvision) or num(r.darkvision2),
    sightRange = num(r.sightRange) or num(r.sightRange2),
    hearing = num(r.hearing),
  }
  if next(senses) == nil then
    return nil
  end
  return senses
end

local ENCUMBRANCE_READS = {
  { "weight", "InventoryWeight", "Weight" }, { "state", "EncumbranceState", "State" },
  { "unencumbered", "EncumbranceStats", "UnencumberedWeight" },
  { "encumbered", "EncumbranceStats", "EncumberedWeight" },
  { "heavily", "EncumbranceStats", "HeavilyEncumberedWeight" },
}
local encumbranceValues = {}

local function readEncumbrance(e)
  local r = readAll(e, ENCUMBRANCE_READS, encumbranceValues)
  local weight = num(r.weight)
  local state = num(r.state)
  if weight == nil and state == nil then
    return nil
  end
  return {
    weight = weight,
    state = state,
    unencumberedLimit = num(r.unencumbered),
    encumberedLimit = num(r.encumbered),
    heavilyEncumberedLimit = num(r.heavily),
  }
end

local function readRest(e)
  local flags = get(e, "CanDoRest", "Flags")
  if flags == nil then
    return nil
  end
  local rest = { canLongRest = false, canShortRest = false }
  for _, flag in ipairs(labelsOf(flags) or {}) do
    local label = text(flag)
    if label == "CanLongRest" then
      rest.canLongRest = true
    elseif label == "CanShortRest" then
      rest.canShortRest = true
    end
  end
  return rest
end

local STATE_READS = {
  { "translate", "Transform", "Transform", "Translate" }, { "floor", "FloorInfo", "Floor" },
  { "sneaking", "Darkness", "ActuallySneaking" },
  { "concentration", "Concentration", "SpellId", "Prototype" },
  { "group", "CombatParticipant", "CombatGroupId" }, { "disguised", "IdentityState", "Disguised" },
  { "hp", "Health", "Hp" }, { "control", "ClientControl" },
}
local stateValues = {}

local function readState(e)
  local r = readAll(e, STATE_READS, stateValues)
  local state = {}
  local t = toList(r.translate)
  if t ~= nil and #t >= 3 then
    local x, y, z = num(t[1]), num(t[2]), num(t[3])
    if x ~= nil and y ~= nil and z ~= nil then
      state.position = { x = x, y = y, z = z }
    end
  end
  state.floor = r.floor
  if r.sneaking then
    state.sneaking = true
  end
  local concentration = nonEmpty(r.concentration)
  if concentration ~= nil then
    state.concentratingOnId = concentration
    state.concentratingOn = cleanSpell(concentration)
  end
  local group = nonEmpty(r.group)
  if group ~= nil then
    state.combatGroup = group
    state.inCombat = true
  end
  if r.disguised then
    state.disguised = true
  end
  if r.hp == 0 then
    state.downed = true
  end
  if r.control ~= nil then
    state.controlledByClient = true
  end
  return state
end

local function readRegion(e)
  return get(e, "Level", "LevelName")
end

local function readEnvironment(e)
  return {
    region = readRegion(e),
    regionId = get(resolveEntity(get(e, "Level", "RootLevel")), "Uuid", "EntityUuid"),
  }
end

local function readApprovals()
  local holder = firstOf(safe(function()
    return allWith("ApprovalRatings")
  end))
  if holder == nil then
    return nil
  end
  local ratings = safe(function()
    return componentOf(holder, "ApprovalRatings")
  end)
  if ratings == nil then
    return nil
  end
  local out = {}
  eachPair(ratings, function(_, field)
    eachPair(field, function(key, value)
      if type(value) == "number" then
        local companion = entityName(resolveEntity(key)) or tostring(key)
        out[#out + 1] = { companion = companion, approval = value }
      end
    end)
  end)
  if #out == 0 then
    return nil
  end
  return out
end

local VERSION_PARTS = { "Major", "Minor", "Revision", "Build" }

local function modVer(info)
  local version = get(info, "ModVersion")
  if type(version) ~= "table" then
    return nil
  end
  local parts = {}
  for _, key in ipairs(VERSION_PARTS) do
    local v = get(version, key)
    if type(v) == "number" then
      parts[#parts + 1] = tostring(v)
    end
  end
  if #parts == 0 then
    for _, v in ipairs(toList(version)) do
      if type(v) == "number" then
        parts[#parts + 1] = tostring(v)
      end
    end
  end
  if #parts == 0 then
    return nil
  end
  return table.concat(parts, ".")
end

-- The game's and the Script Extender's versions and the mods in load order, and whether all three
-- read (a mod the game does not give, which keeps only its id, stays so while the game runs).
local function readModContextOnce()
  local meta = {}
  meta.gameVersion = safe(function()
    return Ext.Utils.GameVersion()
  end)
  local extender = safe(function()
    return Ext.Utils.Version()
  end)
  if extender ~= nil then
    meta.extenderVersion = text(extender)
  end
  local order = safe(function()
    return Ext.Mod.GetLoadOrder()
  end)
  if type(order) == "table" then
    local mods = {}
    for _, uuid in ipairs(order) do
      local entry = { uuid = uuid }
      local info = safe(function()
        return Ext.Mod.GetMod(uuid).Info
      end)
      if info ~= nil then
        entry.name = get(info, "Name")
        entry.author = get(info, "Author")
        entry.version = modVer(info)
      end
      mods[#mods + 1] = entry
    end
    meta.mods = mods
  end
  return meta, meta.gameVersion ~= nil and meta.extenderVersion ~= nil and meta.mods ~= nil
end

-- None of that changes while the game runs (mods are added and removed only with a restart), so
-- once it all read it is kept for the Lua state. Each export gets a table of its own, since the
-- times go into it when it is written.
local modContext = nil

local function readModContext()
  local context = modContext
  if context == nil then
    local complete
    context, complete = readModContextOnce()
    if complete then
      modContext = context
    end
  end
  return {
    gameVersion = context.gameVersion,
    extenderVersion = context.extenderVersion,
    mods = context.mods,
  }
end

------------------------------------------------------------------------------------------------
-- Inventory, equipment and camp supplies
------------------------------------------------------------------------------------------------

local function stackQuantity(item)
  local sum = 0
  for _, entry in ipairs(toList(get(item, "InventoryStack", "Entries")) or {}) do
    local q = get(entry, "Quantity")
    if type(q) == "number" then
      sum = sum + q
    end
  end
  if sum > 0 then
    return sum
  end
  return 1
end

local function itemName(item)
  local name = displayNameOf(item)
  if type(name) ~= "string" or name == "" then
    name = resolveLoca(get(item, "DisplayName", "Name", "Handle", "Handle"))
  end
  if type(name) == "string" and name ~= "" then
    return name
  end
  return get(item, "Data", "StatsId")
end

local ITEM_READS = {
  { "isGold", "IsGold" }, { "statsId", "Data", "StatsId" }, { "icon", "Icon", "Icon" },
  { "uuid", "Uuid", "EntityUuid" }, { "value", "Value", "Value" }, { "rarity", "Value", "Rarity" },
}
local EQUIPPED_ITEM_READS = { { "slot", "InventoryMember", "EquipmentSlot" } }
for _, read in ipairs(ITEM_READS) do
  EQUIPPED_ITEM_READS[#EQUIPPED_ITEM_READS + 1] = read
end
local itemValues = {}
-- The item list of the member being read as the last export wrote it, or nil: an entry equal to
-- the one at the same place there, with no engine object among its values, is that entry again.
local earlierItems = nil

-- One inventory slot unguarded: its item, the item's quantity, its values (into `itemValues`)
-- and, unless it is gold, its name, as the guarded readers above give them; raises when any read
-- does, and then the guarded reads take over. So does a slot whose item is neither nil nor an
-- entity.
local function slotAtOnce(element, reads)
  local item = element.Item
  if item == nil then
    return nil
  end
  if type(item) ~= "userdata" or item.GetAllComponents == nil then
    error("not an entity")
  end
  local sum = 0
  local stack = item.InventoryStack
  if stack ~= nil then
    local entries = stack.Entries
    if entries ~= nil then
      -- The slots `probeAtOnce` reads, without a list of them.
      for i = 0, lastSlotAtOnce(entries) do
        local entry = entries[i]
        if entry ~= nil then
          local q = entry.Quantity
          if type(q) == "number" then
            sum = sum + q
          end
        end
      end
    end
  end
  -- `reads`, without a call per value, and the value component read once for both its values.
  local v = itemValues
  if reads == EQUIPPED_ITEM_READS then
    local member = item.InventoryMember
    v.slot = member and member.EquipmentSlot
  end
  v.isGold = item.IsGold
  local data = item.Data
  v.statsId = data and data.StatsId
  local icon = item.Icon
  v.icon = icon and icon.Icon
  local uuid = item.Uuid
  v.uuid = uuid and uuid.EntityUuid
  local value = item.Value
  if value ~= nil then
    v.value, v.rarity = value.Value, value.Rarity
  else
    v.value, v.rarity = nil, nil
  end
  local name = nil
  if itemValues.isGold == nil then
    local shown = walk(item, "DisplayName", "Name")
    if shown ~= nil then
      name = shown:Get()
    end
    if type(name) ~= "string" or name == "" then
      name = resolveLoca(walk(item, "DisplayName", "Name", "Handle", "Handle"))
    end
    if type(name) ~= "string" or name == "" then
      name = walk(item, "Data", "StatsId")
    end
  end
  return item, sum > 0 and sum or 1, name
end

local function readItems(e)
  local owner = get(e, "InventoryOwner")
  if owner == nil then
    return nil, nil
  end
  local items, gold = {}, nil
  eachPair(get(owner, "Inventories"), function(_, value)
    local inventory = resolveEntity(value)
    if inventory == nil then
      return
    end
    local equipment = text(get(inventory, "InventoryData", "Type")) == "Equipment"
    local container = get(inventory, "InventoryContainer")
    if container == nil then
      return
    end
    local map = get(container, "Items")
    -- Keyed by slot number; a slot whose item is gone holds no entity and yields no item.
    local reads = equipment and EQUIPPED_ITEM_READS or ITEM_READS
    eachPair(map, function(_, element)
      local ok, item, quantity, name = pcall(slotAtOnce, element, reads)
      if not ok then
        item = resolveEntity(get(element, "Item"))
        if item == nil then
          return
        end
        quantity = stackQuantity(item)
        readAll(item, reads, itemValues)
      elseif item == nil then
        return
      end
      local r = itemValues
      if r.isGold ~= nil then
        gold = (gold or 0) + quantity
        return
      end
      if not ok then
        name = itemName(item)
      end
      local worth, rarity = num(r.value), r.rarity
      local plain = true
      if type(rarity) == "number" then
        rarity = RARITY[rarity] or rarity
      else
        plain = type(rarity) ~= "userdata"
      end
      local equipped, slot, slotIndex = nil, nil, nil
      if equipment then
        equipped, slot, slotIndex = true, r.slot, r.slot
        if type(slot) == "number" then
          slot = EQUIP_SLOTS[slot] or slot
        else
          plain = plain and type(slot) ~= "userdata"
        end
      end
      local n = #items + 1
      local earlier = plain and earlierItems and earlierItems[n]
      if earlier and earlier.statsId == r.statsId and earlier.name == name
        and earlier.icon == r.icon and earlier.uuid == r.uuid and earlier.value == worth
        and earlier.quantity == quantity and earlier.rarity == rarity
        and earlier.equipped == equipped and earlier.slot == slot
        and earlier.slotIndex == slotIndex
      then
        items[n] = earlier
      else
        items[n] = {
          statsId = r.statsId, name = name, icon = r.icon, uuid = r.uuid, value = worth,
          quantity = quantity, rarity = rarity, equipped = equipped, slot = slot,
          slotIndex = slotIndex,
        }
      end
    end)
  end)
  if #items == 0 then
    items = nil
  end
  return items, gold
end

local function readCampSupplies()
  local supplies = {}
  local holder = firstOf(safe(function()
    return allWith("CampTotalSupplies")
  end))
  if holder ~= nil then
    supplies.total = get(safe(function()
      return componentOf(holder, "CampTotalSupplies")
    end), "Amount")
  end
  local entities = safe(function()
    return allWith("CampSupply")
  end)
  if type(entities) == "table" then
    local list = {}
    for _, s in ipairs(entities) do
      list[#list + 1] = {
        name = itemName(s),
        statsId = get(s, "Data", "StatsId"),
        icon = get(s, "Icon", "Icon"),
        supplyPerUnit = get(safe(function()
          return componentOf(s, "CampSupply")
        end), "Amount"),
        quantity = stackQuantity(s),
      }
    end
    if #list > 0 then
      supplies.items = list
    end
  end
  if supplies.total == nil and supplies.items == nil then
    return nil
  end
  return supplies
end

------------------------------------------------------------------------------------------------
-- Spells, features and modifiers
------------------------------------------------------------------------------------------------

-- Icon and display name of a stats entry, plus the extra attributes named in `extra`
-- (result key = attribute name); an empty table when the entry cannot be read. Read once per
-- entry and kind, like static data: the records are shared, and never changed. An attribute that
-- holds an engine value the game's writer writes as its text (an enumeration, such as a spell's
-- school) is kept as that text; one that holds any other engine object is read afresh each time,
-- since such an object does not outlive its read.
local function readStatMeta(id, extra)
  local ok, entry = pcall(statsGet, id)
  if not ok or entry == nil then
    return {}
  end
  local meta = {
    icon = get(entry, "Icon"),
    displayName = resolveLoca(get(entry, "DisplayName")),
  }
  for key, attribute in pairs(extra) do
    meta[key] = get(entry, attribute)
  end
  return meta
end

local NO_EXTRA = {}
local SPELL_META = { level = "Level", school = "SpellSchool" }
-- By id: the record's plain values as first read, and the attributes (by key) that held engine
-- objects, or nil when none did.
local statMetas, spellMetas = {}, {}
local statObjects, spellObjects = {}, {}

local function isPlain(v)
  local kind = type(v)
  return kind == "string" or kind == "number" or kind == "boolean"
end

-- The text of an engine value when the game's writer writes the value exactly as it writes that
-- text, else nil.
local function writtenAsText(v)
  local ok, s = pcall(tostring, v)
  if not ok or type(s) ~= "string" then
    return nil
  end
  local okValue, asValue = pcall(stringify, { v })
  local okText, asText = pcall(stringify, { s })
  if okValue and okText and asValue == asText then
    return s
  end
  return nil
end

local function cachedMeta(cache, objectsById, id, extra)
  local kept = cache[id]
  if kept == nil then
    local meta = readStatMeta(id, extra)
    local objects = nil
    kept = {}
    for key, v in pairs(meta) do
      local asText = not isPlain(v) and writtenAsText(v)
      if asText then
        meta[key], v = asText, asText
      end
      if isPlain(v) then
        kept[key] = v
      else
        objects = objects or {}
        objects[key] = key == "icon" and "Icon" or extra[key]
      end
    end
    cache[id] = objects == nil and meta or kept
    objectsById[id] = objects
    return meta
  end
  local objects = objectsById[id]
  if objects == nil then
    return kept
  end
  local fresh = {}
  for key, v in pairs(kept) do
    fresh[key] = v
  end
  local ok, entry = pcall(statsGet, id)
  if ok and entry ~= nil then
    for key, attribute in pairs(objects) do
      fresh[key] = get(entry, attribute)
    end
  end
  return fresh
end

local function statMeta(id)
  return cachedMeta(statMetas, statObjects, id, NO_EXTRA)
end

local function spellMeta(proto)
  return cachedMeta(spellMetas, spellObjects, proto, SPELL_META)
end

local function readPreparedSet(e)
  local set = {}
  for _, spell in ipairs(toList(get(e, "PlayerPrepareSpell", "Spells")) or {}) do
    local proto = get(spell, "OriginatorPrototype")
    if type(proto) == "string" then
      set[proto] = true
    end
  end
  return set
end

-- A spell book element's prototype, source and preparation, unguarded: raises when any read
-- does, and then the guarded reads take over. The source comes first: a spell from a source the
-- document leaves out needs nothing else; nor does a prepared one need its preparation.
local function spellAtOnce(spell, preparedSet)
  local id = spell.Id
  if id == nil then
    return nil, nil, nil
  end
  local source = id.SourceType
  if source ~= nil and type(source) ~= "string" then
    source = tostring(source)
  end
  if REAL_SPELL_SOURCES[source] == nil then
    return nil, source, nil
  end
  local proto = id.Prototype
  if preparedSet[proto] == true then
    return proto, source, nil
  end
  local prepare = spell.PrepareType
  if prepare ~= nil and type(prepare) ~= "string" then
    prepare = tostring(prepare)
  end
  return proto, source, prepare
end

-- The game keeps a copy of a spell per casting source ("_2"); the copies fold into one, under
-- the prototype without that ending, worked out once per prototype.
local spellKeys = {}

local function spellKey(proto)
  local key = spellKeys[proto]
  if key == nil then
    key = proto:gsub("_%d+$", "")
    spellKeys[proto] = key
  end
  return key
end

-- The spell and status lists of this export that hold an engine object (a stats attribute kept
-- as an object): they stay in the compared text, as such an object compares unequal.
local listsWithObjects = {}

local function readSpells(e, preparedSet)
  local list = toList(get(e, "SpellBook", "Spells"))
  if list == nil then
    return nil
  end
  local out, byKey, objects = {}, {}, false
  for _, spell in ipairs(list) do
    local ok, proto, sourceType, prepare = pcall(spellAtOnce, spell, preparedSet)
    if not ok then
      proto = get(spell, "Id", "Prototype")
      sourceType = text(get(spell, "Id", "SourceType"))
      prepare = text(get(spell, "PrepareType"))
    end
    local source = REAL_SPELL_SOURCES[sourceType]
    if type(proto) == "string" and source ~= nil then
      local prepared = prepare == "AlwaysPrepared" or preparedSet[proto] == true
      local key = spellKey(proto)
      local entry = byKey[key]
      if entry ~= nil then
        if prepared then
          entry.prepared = true
        end
      else
        local meta = spellMeta(key)
        objects = objects or spellObjects[key] ~= nil
        entry = {
          id = key,
          name = cleanSpell(key),
          displayName = meta.displayName,
          level = meta.level,
          school = meta.school,
          icon = meta.icon,
          prepared = prepared,
          source = source,
        }
        byKey[key] = entry
        out[#out + 1] = entry
      end
    end
  end
  if #out == 0 then
    return nil
  end
  if objects then
    listsWithObjects[out] = true
  end
  return out
end

local function readStatuses(e)
  local out, seen, objects = {}, {}, false
  eachPair(get(e, "StatusContainer", "Statuses"), function(key, value)
    local name
    if type(value) == "string" then
      name = value
    elseif type(key) == "string" then
      name = key
    else
      return
    end
    if seen[name] then
      return
    end
    seen[name] = true
    local meta = statMeta(name)
    objects = objects or statObjects[name] ~= nil
    out[#out + 1] = { id = name, name = name, displayName = meta.displayName, icon = meta.icon }
  end)
  if #out == 0 then
    return nil
  end
  if objects then
    listsWithObjects[out] = true
  end
  return out
end

local function statsProperties(id)
  return statsGet(id).Properties
end

local function readPassiveHidden(id)
  local ok, properties = pcall(statsProperties, id)
  if not ok then
    properties = nil
  end
  if type(properties) == "string" then
    return properties:find("IsHidden", 1, true) ~= nil
  end
  if type(properties) == "table" then
    return safe(function()
      for _, flag in pairs(properties) do
        if flag == "IsHidden" then
          return true
        end
      end
      return false
    end, false)
  end
  return false
end

local hiddenPassives = {}

local function passiveHidden(id)
  local hidden = hiddenPassives[id]
  if hidden == nil then
    hidden = readPassiveHidden(id)
    hiddenPassives[id] = hidden
  end
  return hidden
end

-- A passive's id, unguarded: raises when any read does, and when the handle is not an entity;
-- then the guarded reads take over.
local function passiveIdAtOnce(handle)
  if type(handle) ~= "userdata" or handle.GetAllComponents == nil then
    error("not an entity")
  end
  local passive = handle.Passive
  return passive and passive.PassiveId
end

-- The passive list of the member being read as the last export wrote it, or nil: an entry equal
-- to the one at the same place there, with no engine object among its values, is that entry
-- again.
local earlierPassives = nil

local function readPassives(e)
  local out, seen = {}, {}
  local earlierList = earlierPassives
  eachPair(get(e, "PassiveContainer", "Passives"), function(key, value)
    local handle = value
    if handle == nil then
      handle = key
    end
    local ok, id = pcall(passiveIdAtOnce, handle)
    if not ok then
      id = get(resolveEntity(handle), "Passive", "PassiveId")
    end
    if type(id) ~= "string" or seen[id] then
      return
    end
    seen[id] = true
    local meta = statMeta(id)
    local displayName, icon = meta.displayName, meta.icon
    local hidden = passiveHidden(id) or nil
    local n = #out + 1
    local earlier = earlierList and earlierList[n]
    if earlier ~= nil and earlier.id == id and earlier.displayName == displayName
      and earlier.icon == icon and earlier.hidden == hidden and (icon == nil or isPlain(icon))
    then
      out[n] = earlier
    else
      out[n] = { id = id, name = id, displayName = displayName, icon = icon, hidden = hidden }
    end
  end)
  if #out == 0 then
    return nil
  end
  return out
end

local function boostSource(handle)
  local source = resolveEntity(handle)
  if source == nil then
    return nil
  end
  return entityName(source) or get(source, "Data", "StatsId")
end

-- `sources` remembers, for this one walk, the name behind each granting entity: a character
-- with hundreds of boosts has them from a handful of items and statuses. Each read of a handle
-- gives a new object, so the entity's text form (its handle) is the key.
local function sourceName(handle, sources, key)
  if handle == nil then
    return nil
  end
  if key == nil then
    key = text(handle)
  end
  local source = nil
  if key ~= nil then
    source = sources[key]
  end
  if source == nil then
    source = boostSource(handle) or false
    if key ~= nil then
      sources[key] = source
    end
  end
  return source or nil
end

-- All fields at once; raises when any is missing, and then the guarded reads below take over.
-- An entry holds the keys of its line in `RECORD_LISTS` only: the unchanged check compares them.
-- `earlier`, the last export's entry at the same place, is given back when every value is the
-- same, so that an unchanged member makes no new entries and compares entry by identity.
local function boostEntryAtOnce(info, sources, earlier)
  local cause, params = info.Cause, info.Params
  local causeText = cause.Cause
  if causeText == "" then
    causeText = nil
  end
  local causeType = cause.Type
  if causeType ~= nil then
    causeType = tostring(causeType)
  end
  local entity = cause.Entity
  local boost, args = params.Boost, params.Params
  local source = sourceName(entity, sources, entity ~= nil and tostring(entity) or nil)
  if earlier ~= nil and earlier.boost == boost and earlier.args == args
    and earlier.causeType == causeType and earlier.cause == causeText and earlier.source == source
  then
    return earlier
  end
  return { boost = boost, args = args, causeType = causeType, cause = causeText, source = source }
end

local function boostEntry(info, sources)
  local ok, entry = pcall(boostEntryAtOnce, info, sources)
  if ok then
    return entry
  end
  local cause = get(info, "Cause")
  local params = get(info, "Params")
  return {
    boost = get(params, "Boost"),
    args = get(params, "Params"),
    causeType = text(get(cause, "Type")),
    cause = nonEmpty(get(cause, "Cause")),
    source = sourceName(get(cause, "Entity"), sources),
  }
end

-- One boost element resolved and read at once; raises when anything is missing, and then the
-- guarded reads take over.
local function boostAtOnce(element, sources, earlier)
  local info = element.BoostInfo
  if info == nil then
    return nil
  end
  return boostEntryAtOnce(info, sources, earlier)
end

local function boostGuarded(element, sources)
  local info = get(resolveEntity(element), "BoostInfo")
  if info ~= nil then
    return boostEntry(info, sources)
  end
  return nil
end

-- The boosts of one record are read in place, slot by slot as `toList` probes them, under one
-- protected call that resumes past a slot that raises (`boostSlot`) or a boost that does
-- (`boostElement`, read again with guarded reads); no copy of the list, and no slot read past
-- the cap.
local boostSlot, boostElement = 0, nil
-- The boost list of the member being read as the last export wrote it, or nil, and how many
-- entries of it the walk has carried over so far.
local earlierBoosts = nil
local boostsCarried = 0

local function readBoostSlots(list, last, out, sources)
  local n = #out
  local earlierList = earlierBoosts
  for i = boostSlot, last do
    boostSlot = i
    boostElement = nil
    if n >= MAX_BOOSTS then
      break
    end
    local element = list[i]
    if element ~= nil then
      boostElement = element
      local info = element.BoostInfo
      if info ~= nil then
        n = n + 1
        local earlier = earlierList and earlierList[n]
        local entry = boostEntryAtOnce(info, sources, earlier)
        if entry == earlier then
          boostsCarried = boostsCarried + 1
        end
        out[n] = entry
      end
    end
  end
  boostSlot = last + 1
end

local function readRecordBoosts(list, out, sources)
  if isEntity(list) then
    local ok, entry = pcall(boostAtOnce, list, sources)
    if not ok then
      entry = boostGuarded(list, sources)
    end
    if entry ~= nil then
      out[#out + 1] = entry
    end
    return
  end
  local last = lastSlotToProbe(list)
  boostSlot = 0
  while boostSlot <= last do
    if not pcall(readBoostSlots, list, last, out, sources) then
      local entry = boostElement and boostGuarded(boostElement, sources)
      if entry ~= nil then
        out[#out + 1] = entry
      end
      boostSlot = boostSlot + 1
    end
  end
end

local function readBoosts(e)
  local out, sources = {}, {}
  boostsCarried = 0
  eachPair(get(e, "BoostsContainer", "Boosts"), function(_, record)
    if #out >= MAX_BOOSTS then
      return
    end
    local list = get(record, "Boosts")
    if list ~= nil then
      readRecordBoosts(list, out, sources)
    end
  end)
  if #out == 0 then
    return nil
  end
  -- Every entry the last export's at the same place, and as many: that list again.
  if earlierBoosts ~= nil and boostsCarried == #out and #earlierBoosts == #out then
    return earlierBoosts
  end
  return out
end

local function amountsAtOnce(element)
  return element.Amount, element.MaxAmount, element.Level
end

local function readActionResources(e)
  local out, any = {}, false
  eachPair(get(e, "ActionResources", "Resources"), function(key, amounts)
    local keyText = text(key)
    if keyText == nil then
      return
    end
    local name = resolveName(keyText, "ActionResource") or keyText
    for _, element in ipairs(toList(amounts) or {}) do
      local ok, amount, max, level = pcall(amountsAtOnce, element)
      if not ok then
        amount, max = get(element, "Amount"), get(element, "MaxAmount")
        level = get(element, "Level")
      end
      amount, max, level = num(amount), num(max), num(level) or 0
      if amount ~= nil and (amount > 0 or (max or 0) > 0) then
        local resourceKey = name
        if level > 0 then
          resourceKey = name .. "_L" .. tostring(math.tointeger(level) or level)
        end
        if max == nil then
          max = amount
        end
        out[resourceKey] = { amount = amount, max = max }
        any = true
      end
    end
  end)
  if not any then
    return nil
  end
  return out
end

local function readResistances(e)
  local out, any = {}, false
  local elements = toList(get(e, "Resistances", "Resistances")) or {}
  for i = 2, #elements do
    local qualifiers = {}
    for _, q in ipairs(labelsOf(elements[i]) or {}) do
      local label = text(q)
      if label ~= nil then
        qualifiers[#qualifiers + 1] = label
      end
    end
    if #qualifiers > 0 then
      out[DAMAGE_TYPES[i - 1] or ("DamageType" .. (i - 1))] = table.concat(qualifiers, ",")
      any = true
    end
  end
  if not any then
    return nil
  end
  return out
end

local function readSpellcasting(e, className)
  local dcs = get(e, "DifficultyCheck", "AbilityDC")
  if dcs == nil then
    return nil
  end
  local abilityDcs, any = {}, false
  eachPair(dcs, function(key, value)
    if type(value) == "number" then
      local ability = text(key)
      if ability ~= nil then
        abilityDcs[ability] = value
        any = true
      end
    end
  end)
  if not any then
    return nil
  end
  local out = {
    abilityDcs = abilityDcs,
    weaponActionDc = get(e, "DifficultyCheck", "WeaponActionDC"),
  }
  local ability = CASTING_ABILITY[className]
  if ability ~= nil then
    out.ability = ability
    out.saveDc = abilityDcs[ability]
  end
  return out
end

local function addOnce(list, seen, value)
  if value ~= nil and not seen[value] then
    seen[value] = true
    list[#list + 1] = value
  end
end

local function readProficiencies(e)
  local out = {}
  local weaponArmor, seenFlags = {}, {}
  for _, flag in ipairs(labelsOf(get(e, "Proficiency", "Flags")) or {}) do
    addOnce(weaponArmor, seenFlags, text(flag))
  end
  if #weaponArmor > 0 then
    out.weaponArmor = weaponArmor
  end
  local skills, seenSkills = {}, {}
  local expertise, seenExpertise = {}, {}
  for _, component in ipairs({ "LevelUp", "CCLevelUp" }) do
    for _, levelUp in ipairs(toList(get(e, component, "LevelUps")) or {}) do
      local upgrades = get(levelUp, "Upgrades")
      if upgrades ~= nil then
        for _, skill in ipairs(toList(get(upgrades, "Skills")) or {}) do
          for _, p in ipairs(toList(get(skill, "Proficiencies")) or {}) do
            addOnce(skills, seenSkills, text(p))
          end
        end
        for _, skill in ipairs(toList(get(upgrades, "SkillExpertise")) or {}) do
          for _, p in ipairs(toList(get(skill, "Expertise")) or {}) do
            addOnce(expertise, seenExpertise, text(p))
          end
        end
      end
    end
  end
  if #skills > 0 then
    out.skills = skills
  end
  if #expertise > 0 then
    out.skillExpertise = expertise
  end
  if next(out) == nil then
    return nil
  end
  return out
end

local function readStatusImmunities(e)
  local out = {}
  eachPair(get(e, "StatusImmunities", "PersonalStatusImmunities"), function(key)
    if type(key) == "string" then
      out[#out + 1] = key
    end
  end)
  if #out == 0 then
    return nil
  end
  return out
end

local function backgroundOf(passives)
  for _, p in ipairs(passives or {}) do
    local name = p.id:match("^Background_(.+)$")
    if name ~= nil then
      return name
    end
  end
  return nil
end

------------------------------------------------------------------------------------------------
-- Member record
------------------------------------------------------------------------------------------------

-- What the client context offers: the server's components and the stats' own armour class,
-- level, initiative and movement do not exist there. Where two sources name one value
-- ("armorClass2"), the first that gives a number wins.
local MEMBER_READS = {
  { "raceId", "Race", "Race" }, { "backgroundId", "Background", "Background" },
  { "god", "God", "God" }, { "level", "EocLevel", "Level" },
  { "xp", "Experience", "CurrentLevelExperience" },
  { "xpToNextLevel", "Experience", "NextLevelExperience" },
  { "xpTotal", "Experience", "TotalExperience" }, { "hp", "Health", "Hp" },
  { "maxHp", "Health", "MaxHp" }, { "tempHp", "Health", "TemporaryHp" },
  { "armorClass", "Resistances", "AC" }, { "armorClass2", "Armor", "ArmorClass" },
  { "proficiencyBonus", "Stats", "ProficiencyBonus" },
  { "initiative", "Stats", "InitiativeBonus" },
  { "movement", "ClientCharacter", "Template", "MovementSpeedRun" },
}
local memberValues = {}

local function readMember(e)
  local abilities = readAbilities(e)
  local classes = readClasses(e)
  local passives = readPassives(e)
  local items, gold = readItems(e)
  local primary = primaryClass(classes)

  local m = {
    uuid = readUuid(e),
    name = readName(e),
    abilities = abilities,
    passives = passives,
    items = items,
    gold = gold,
  }
  m.portrait, m.portraitIcon = readPortrait(e)

  local r = readAll(e, MEMBER_READS, memberValues)
  local raceId = r.raceId
  if raceId ~= nil then
    m.raceId = raceId
    m.race = resolveName(raceId, "Race") or raceId
  end

  m.backgroundId = r.backgroundId
  m.background = backgroundOf(passives)

  local god = r.god
  if god ~= nil then
    if god ~= ZERO_UUID then
      m.deityId = god
    end
    m.deity = resolveName(god, "God") or god
  end

  if primary ~= nil then
    m.classId = primary.classId
    m.className = primary.class
    m.subclassId = primary.subclassId
    m.subclass = primary.subclass
  end
  if classes ~= nil and #classes >= 2 then
    m.multiclass = classes
  end

  m.level = num(r.level) or (primary and num(primary.level)) or 1
  m.xp = num(r.xp)
  m.xpToNextLevel = num(r.xpToNextLevel)
  m.xpTotal = num(r.xpTotal)

  m.currentHp = num(r.hp)
  m.maxHp = num(r.maxHp)
  m.tempHp = num(r.tempHp)

  m.armorClass = num(r.armorClass) or num(r.armorClass2)
  m.proficiencyBonus = num(r.proficiencyBonus)
  m.initiative = num(r.initiative)
  m.movement = num(r.movement)

  m.spells = readSpells(e, readPreparedSet(e))
  m.statuses = readStatuses(e)
  m.resistances = readResistances(e)
  m.actionResources = readActionResources(e)
  m.spellcasting = readSpellcasting(e, primary and primary.class)
  m.proficiencies = readProficiencies(e)
  m.senses = readSenses(e)
  m.statusImmunities = readStatusImmunities(e)
  m.encumbrance = readEncumbrance(e)
  m.rest = readRest(e)
  m.tags = readTags(e)
  m.summonedBy = readSummonedBy(e)
  m.boosts = readBoosts(e)
  m.state = readState(e)
  return m, gold
end

------------------------------------------------------------------------------------------------
-- Exports
------------------------------------------------------------------------------------------------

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

-- Takes the record lists out of the members, for the comparison's text.
local function takeRecordLists(members)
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

local function export(skipUnchanged)
  for list in pairs(listsWithObjects) do
    listsWithObjects[list] = nil
  end
  local entities, method = getPartyEntities()
  logf("found %d party entities via %s", #entities, method)

  local members, partyGold = {}, nil
  for i, e in ipairs(entities) do
    local earlier = lastFull.recordLists and lastFull.recordLists[i]
    earlierBoosts = earlier and earlier.boosts
    earlierItems = earlier and earlier.items
    earlierPassives = earlier and earlier.passives
    local m, gold = readMember(e)
    members[#members + 1] = m
    if gold ~= nil then
      partyGold = (partyGold or 0) + gold
    end
    logf("  %s  L%s %s  HP %s/%s  spells=%s items=%s gold=%s", tostring(m.name), tostring(m.level),
      tostring(m.className or "?"), tostring(m.currentHp), tostring(m.maxHp),
      tostring(m.spells and #m.spells or 0), tostring(m.items and #m.items or 0),
      tostring(m.gold or 0))
  end
  earlierBoosts, earlierItems, earlierPassives = nil, nil, nil
  keepPortraits()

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

  local doc = {
    schema = SCHEMA_VERSION,
    trigger = "Manual",
    save = { name = "Live sync" },
    meta = readModContext(),
    environment = environment,
    party = { gold = partyGold, members = members },
    quests = {},
    approvals = readApprovals(),
    campSupplies = readCampSupplies(),
    decisions = {},
  }

  -- The record lists, the action resources and the mods are compared with the last export's
  -- record by record, and only the rest of the document is written out as text for the
  -- comparison. Equal parts make equal text.
  local recordLists = takeRecordLists(members)
  local mods = doc.meta.mods
  doc.meta.mods = nil
  local ok, rest = pcall(stringify, doc)
  doc.meta.mods = mods
  putRecordLists(members, recordLists)
  if not ok or type(rest) ~= "string" then
    log("failed to stringify payload")
    return
  end
  if skipUnchanged == true and rest == lastFull.text
    and sameRecords(mods, lastFull.mods, MOD_KEYS)
    and sameRecordLists(recordLists, lastFull.recordLists) then
    return
  end

  -- The times go in after the comparison, so that an unchanged party compares equal.
  doc.capturedAt = capturedAt()
  doc.meta.mono = monotonicMs()
  local stamped, payload = pcall(stringify, doc)
  if not stamped or type(payload) ~= "string" then
    log("failed to stringify payload")
    return
  end
  lastFull.text, lastFull.recordLists, lastFull.mods = rest, recordLists, mods
  local wrote = writeFile(FULL_FILE, payload)
  logf("wrote divod-avuvuviv.json=%s (%d members)", tostring(wrote), #members)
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
  if not ok or type(payload) ~= "string" or payload == lastLiveStr then
    return
  end
  lastLiveStr = payload
  body.mono = monotonicMs()
  local stamped, withMono = pcall(stringify, body)
  if stamped and type(withMono) == "string" then
    writeFile(LIVE_FILE, withMono)
  end
end

local function runManualExport()
  local ok, err = pcall(export)
  if not ok then
    log("export failed: " .. tostring(err))
  end
end

------------------------------------------------------------------------------------------------
-- Automatic capture
------------------------------------------------------------------------------------------------

local function applyFlagConfig(s, content)
  local ok, config = pcall(parseJson, content)
  if not ok or type(config) ~= "table" then
    s.fullMs = SYNC_INTERVAL_MS
    s.liveMs = 0
    return
  end
  local fullMs = tonumber(config.fullMs)
  if fullMs ~= nil and fullMs >= MIN_FULL_MS then
    s.fullMs = fullMs
  else
    s.fullMs = SYNC_INTERVAL_MS
  end
  local liveMs = tonumber(config.liveMs)
  if liveMs ~= nil and liveMs >= MIN_LIVE_MS then
    s.liveMs = liveMs
  else
    s.liveMs = 0
  end
end

local function loadFlag()
  return Ext.IO.LoadFile(FLAG_FILE)
end

local function checkFlag(s)
  local ok, content = pcall(loadFlag)
  if ok and type(content) == "string" then
    if content ~= s.flagContent then
      s.flagContent = content
      s.flagChangedAt = monotonicMs()
      applyFlagConfig(s, content)
    end
    local fresh = monotonicMs() - s.flagChangedAt < FLAG_STALE_MS
    if not s.flagActive and fresh then
      s.flagActive = true
      s.sinceExport = s.fullMs
      s.sinceLiveExport = 0
      logf("live sync started (flag detected, fullMs=%d liveMs=%d)", math.floor(s.fullMs),
        math.floor(s.liveMs))
    elseif s.flagActive and not fresh then
      s.flagActive = false
      log("live sync flag went stale - stopping auto capture")
    end
  else
    if s.flagActive then
      log("live sync stopped (flag removed)")
    end
    s.flagActive = false
    s.flagContent = nil
  end
end

local function autoTick(dtMs)
  local s = autoState
  s.sinceFlagCheck = s.sinceFlagCheck + dtMs
  if s.sinceFlagCheck >= FLAG_CHECK_MS then
    s.sinceFlagCheck = 0
    checkFlag(s)
  end
  if not s.flagActive then
    s.sinceExport = 0
    s.sinceLiveExport = 0
    return
  end
  s.sinceExport = s.sinceExport + dtMs
  if s.sinceExport >= s.fullMs then
    s.sinceExport = 0
    local ok, err = pcall(export, true)
    if not ok then
      log("auto export failed: " .. tostring(err))
    end
  end
  if s.liveMs > 0 then
    s.sinceLiveExport = s.sinceLiveExport + dtMs
    if s.sinceLiveExport >= s.liveMs then
      s.sinceLiveExport = 0
      local ok, err = pcall(exportLive)
      if not ok then
        log("live export failed: " .. tostring(err))
      end
    end
  end
end

local function frameDeltaSeconds(ev)
  return ev.Time.DeltaTime
end

local function onTick(ev)
  local dtMs = DEFAULT_FRAME_MS
  local ok, seconds = pcall(frameDeltaSeconds, ev)
  if ok and type(seconds) == "number" and seconds > 0 and seconds < MAX_FRAME_SECONDS then
    dtMs = seconds * 1000
  end
  pcall(autoTick, dtMs)
end

local function scheduleTimer()
  local ok = pcall(function()
    Ext.Timer.WaitFor(FLAG_CHECK_MS, function()
      pcall(autoTick, FLAG_CHECK_MS)
      scheduleTimer()
    end)
  end)
  if not ok then
    log("auto-capture unavailable: no Tick event and no Timer")
  end
end

------------------------------------------------------------------------------------------------
-- In-game check: what the mod reads, as the game gives it
------------------------------------------------------------------------------------------------

-- The components of a party member that the readers above use, with the fields they read.
local CHECKED_COMPONENTS = {
  { "Uuid", "EntityUuid" }, { "CustomName", "Name" }, { "DisplayName", "Name" },
  { "CustomIcon", "Icon" }, { "GameObjectVisual", "Icon" }, { "Race", "Race" },
  { "Background", "Background" }, { "God", "God" }, { "Classes", "Classes" },
  { "EocLevel", "Level" }, { "Experience", "CurrentLevelExperience", "NextLevelExperience",
    "TotalExperience" }, { "Health", "Hp", "MaxHp", "TemporaryHp" },
  { "Stats", "Abilities", "ProficiencyBonus", "InitiativeBonus" }, { "Resistances", "AC",
    "Resistances" }, { "Armor", "ArmorClass" }, { "ClientCharacter", "Template" },
  { "SpellBook", "Spells" }, { "PlayerPrepareSpell", "Spells" },
  { "StatusContainer", "Statuses" }, { "PassiveContainer", "Passives" },
  { "BoostsContainer", "Boosts" }, { "ActionResources", "Resources" },
  { "DifficultyCheck", "AbilityDC", "WeaponActionDC" }, { "Proficiency", "Flags" },
  { "LevelUp", "LevelUps" }, { "CCLevelUp", "LevelUps" },
  { "StatusImmunities", "PersonalStatusImmunities" }, { "SightData", "DarkvisionRange", "Sight" },
  { "Sight", "DarkvisionRange", "Sight" }, { "Hearing", "Hearing" },
  { "InventoryWeight", "Weight" }, { "EncumbranceState", "State" },
  { "EncumbranceStats", "UnencumberedWeight", "EncumberedWeight", "HeavilyEncumberedWeight" },
  { "CanDoRest", "Flags" }, { "Tag", "Tags" }, { "IsSummon", "Summoner", "Owner" },
  { "Transform", "Transform" }, { "FloorInfo", "Floor" }, { "Darkness", "ActuallySneaking" },
  { "Concentration", "SpellId" }, { "CombatParticipant", "CombatGroupId" },
  { "IdentityState", "Disguised" }, { "ClientControl" }, { "Player" }, { "PartyMember" },
  { "Level", "LevelName", "RootLevel" }, { "InventoryOwner", "Inventories" },
}

local CHECK_LIST_LIMIT = 16

-- A value as text or a finite number, with the first elements of a list: enough to see what the
-- game holds without copying a whole spell book.
local function describe(v)
  local kind = type(v)
  if kind == "string" and utf8.len(v) == nil then
    return string.format("%d bytes", #v)  -- an icon's pixels, say: JSON holds only text
  end
  if kind == "string" or kind == "boolean" then
    return v
  end
  if kind == "number" then
    return num(v) or tostring(v)
  end
  local shown = text(v)
  if kind ~= "userdata" then
    return shown
  end
  -- Lists and bitmasks have a length; entities and records do not. (Asking a bitmask for any
  -- name but its labels raises, so the length decides.)
  local ok, n = pcall(lengthOf, v)
  if not ok or type(n) ~= "number" then
    return shown
  end
  local elements = {}
  for i = 1, math.min(n, CHECK_LIST_LIMIT) do
    elements[#elements + 1] = text(get(v, i)) or "nil"
  end
  return { value = shown, length = n, first = elements }
end

local function checkMember(e)
  local components = {}
  for _, wanted in ipairs(CHECKED_COMPONENTS) do
    local name = wanted[1]
    local ok, component = pcall(walk, e, name)
    local entry
    if not ok then
      entry = "error: " .. tostring(component)
    elseif component == nil then
      entry = "absent"
    else
      entry = { present = true }
      for i = 2, #wanted do
        local readOk, value = pcall(walk, component, wanted[i])
        if readOk then
          entry[wanted[i]] = describe(value) or "nil"
        else
          entry[wanted[i]] = "error: " .. tostring(value)
        end
      end
    end
    components[name] = entry
  end
  return { uuid = readUuid(e), name = readName(e), components = components }
end

local function runCheck()
  local entities, method = getPartyEntities()
  local members = {}
  for _, e in ipairs(entities) do
    members[#members + 1] = checkMember(e)
  end
  local report = {
    method = method,
    capturedAt = capturedAt(),
    gameVersion = safe(function()
      return Ext.Utils.GameVersion()
    end),
    members = members,
  }
  local ok, payload = pcall(stringify, report)
  if not ok or type(payload) ~= "string" then
    log("check failed: " .. tostring(payload))
    return
  end
  logf("wrote %s=%s (%d members)", CHECK_FILE, tostring(writeFile(CHECK_FILE, payload)), #members)
end

------------------------------------------------------------------------------------------------
-- Start
------------------------------------------------------------------------------------------------

pcall(function()
  Ext.RegisterConsoleCommand(CONSOLE_COMMAND, function()
    runManualExport()
  end)
end)

pcall(function()
  Ext.RegisterConsoleCommand(CHECK_COMMAND, function()
    local ok, err = pcall(runCheck)
    if not ok then
      log("check failed: " .. tostring(err))
    end
  end)
end)

-- A missing event gives nil rather than an error.
local ticking = safe(function()
  return Ext.Events.Tick:Subscribe(onTick)
end) ~= nil
if not ticking then
  scheduleTimer()
  log("auto-capture using timer fallback")
end

log("loaded. Type `client`, then `!divod_avuvuviv` in the SE console to export; "
  .. "live sync starts when the companion app drops live-sync.flag.")

return "loaded"
