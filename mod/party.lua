-- The party, and the parts of a member's record read from its own components: name, portrait,
-- abilities, classes, tags, senses, encumbrance, rest, state; the place, the approvals and the
-- game's and mods' versions.

local pcall, type, tostring, ipairs, pairs, next = pcall, type, tostring, ipairs, pairs, next
local safe = prelude.safe
local get, readAll, num, text, nonEmpty = guarded.get, guarded.readAll, guarded.num, guarded.text,
  guarded.nonEmpty
local toList, labelsOf, eachPair = guarded.toList, guarded.labelsOf, guarded.eachPair
local resolveEntity = guarded.resolveEntity
local ZERO_UUID, resolveName, cleanSpell = lookups.ZERO_UUID, lookups.resolveName,
  lookups.cleanSpell
local base64encode, allWith, callGet = lookups.base64encode, lookups.allWith, lookups.callGet
local entityName = lookups.entityName

local ABILITY_KEYS = { "str", "dex", "con", "int", "wis", "cha" }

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

-- The party's player character whose approval the companions' ratings give: among the members
-- with `Player`, the one this client controls, else the first.
local function playerCharacterUuid(entities)
  local first = nil
  for _, e in ipairs(entities) do
    if get(e, "Player") ~= nil then
      local uuid = get(e, "Uuid", "EntityUuid")
      if get(e, "ClientControl") ~= nil and uuid ~= nil then
        return uuid
      end
      first = first or uuid
    end
  end
  return first
end

-- `ApprovalRatings` sits on each companion who approves, keyed by the characters whose deeds it
-- rates (read from the types: the map is by entity, and companion templates carry
-- HasPlayerApprovalRating). One entry per companion: its name and its rating of the player's
-- character.
local function readApprovals(entities)
  local player = playerCharacterUuid(entities)
  if player == nil then
    return nil
  end
  local holders = safe(function()
    return allWith("ApprovalRatings")
  end)
  local out = {}
  for _, holder in ipairs(toList(holders) or {}) do
    local approval = nil
    if get(holder, "Uuid", "EntityUuid") ~= player then
      eachPair(get(holder, "ApprovalRatings", "Ratings"), function(key, value)
        if approval == nil and type(value) == "number"
          and get(resolveEntity(key), "Uuid", "EntityUuid") == player then
          approval = value
        end
      end)
    end
    if approval ~= nil then
      out[#out + 1] = { companion = entityName(holder) or text(holder), approval = approval }
    end
  end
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

return {
  getPartyEntities = getPartyEntities, readUuid = readUuid, readName = readName,
  readPortrait = readPortrait, keepPortraits = keepPortraits, readAbilities = readAbilities,
  readClasses = readClasses, primaryClass = primaryClass, readTags = readTags,
  readSummonedBy = readSummonedBy, readSenses = readSenses, readEncumbrance = readEncumbrance,
  readRest = readRest, readState = readState, readRegion = readRegion,
  readEnvironment = readEnvironment, readApprovals = readApprovals, readModContext = readModContext,
}
