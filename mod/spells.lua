-- Spells, statuses and passives, with the icons and names of their stats entries.

local pcall, type, tostring, ipairs, pairs = pcall, type, tostring, ipairs, pairs
local safe = prelude.safe
local get, text, toList, eachPair = guarded.get, guarded.text, guarded.toList, guarded.eachPair
local resolveEntity = guarded.resolveEntity
local resolveLoca, cleanSpell, stringify = lookups.resolveLoca, lookups.cleanSpell,
  lookups.stringify
local statsGet = lookups.statsGet

-- The SpellSourceType labels of learned spells, and the name each has in the document.
local REAL_SPELL_SOURCES = {
  ProgressionClass = "ProgressionClass", ProgressionSubClass = "ProgressionSubClass",
  Feat = "Feat", ProgressionRace = "Race",
}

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

-- `listsWithObjects` gathers the spell and status lists of this export that hold an engine
-- object (a stats attribute kept as an object): they stay in the compared text, as such an object
-- compares unequal.
local function readSpells(e, preparedSet, listsWithObjects)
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

local function readStatuses(e, listsWithObjects)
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

-- `earlierList` is the member's passive list as the last export wrote it, or nil: an entry equal
-- to the one at the same place there, with no engine object among its values, is that entry
-- again.
local function readPassives(e, earlierList)
  local out, seen = {}, {}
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

return {
  readPreparedSet = readPreparedSet, readSpells = readSpells, readStatuses = readStatuses,
  readPassives = readPassives,
}
