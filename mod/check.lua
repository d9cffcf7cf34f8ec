-- The in-game check: what the mod reads, as the game gives it, for a player to send us.

local pcall, type, tostring, ipairs = pcall, type, tostring, ipairs
local safe, log, logf, located = prelude.safe, prelude.log, prelude.logf, prelude.located
local walk, get, num, text, lengthOf = guarded.walk, guarded.get, guarded.num, guarded.text,
  guarded.lengthOf
local toList, eachPair, resolveEntity = guarded.toList, guarded.eachPair, guarded.resolveEntity
local stringify, allWith, entityName = lookups.stringify, lookups.allWith, lookups.entityName
local getPartyEntities, readUuid, readName = party.getPartyEntities, party.readUuid,
  party.readName
local capturedAt, writeFile = documents.capturedAt, documents.writeFile

local CHECK_FILE = "divod-avuvuviv-check.json"

-- The components of a party member that the readers above use, with the fields they read.
local CHECKED_COMPONENTS = {
  { "Uuid", "EntityUuid" }, { "CustomName", "Name" }, { "DisplayName", "Name" },
  { "CustomIcon", "Icon" }, { "GameObjectVisual", "Icon" }, { "Race", "Race" },
  { "Background", "Background" }, { "God", "God" }, { "Classes", "Classes" },
  { "EocLevel", "Level" }, { "Experience", "CurrentLevelExperience", "NextLevelExperience",
    "TotalExperience" }, { "Health", "Hp", "MaxHp", "TemporaryHp" },
  { "Stats", "Abilities", "ProficiencyBonus", "InitiativeBonus" }, { "Resistances", "AC",
    "Resistances" }, { "Armor", "ArmorClass" }, { "ApprovalRatings", "Ratings" },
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
-- The second byte's range after a first byte where it is narrower than 0x80-0xBF (RFC 3629): no
-- overlong forms, no surrogates, nothing past U+10FFFF.
local SECOND_BYTE = {
  [0xE0] = { 0xA0, 0xBF }, [0xED] = { 0x80, 0x9F },
  [0xF0] = { 0x90, 0xBF }, [0xF4] = { 0x80, 0x8F },
}

-- Whether `s` is UTF-8 text: the game's Lua has no utf8 library.
local function isText(s)
  if not s:find("[\128-\255]") then
    return true
  end
  local i, n = 1, #s
  while i <= n do
    local b = s:byte(i)
    local extra = 0
    if b >= 0xF0 and b <= 0xF4 then
      extra = 3
    elseif b >= 0xE0 and b <= 0xEF then
      extra = 2
    elseif b >= 0xC2 and b <= 0xDF then
      extra = 1
    elseif b >= 0x80 then
      return false
    end
    for j = i + 1, i + extra do
      local c = s:byte(j)
      local range = j == i + 1 and SECOND_BYTE[b]
      if c == nil or c < (range and range[1] or 0x80) or c > (range and range[2] or 0xBF) then
        return false
      end
    end
    i = i + extra + 1
  end
  return true
end

local function describe(v)
  local kind = type(v)
  if kind == "string" and not isText(v) then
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
      entry = "error: " .. tostring(located(component))
    elseif component == nil then
      entry = "absent"
    else
      entry = { present = true }
      for i = 2, #wanted do
        local readOk, value = pcall(walk, component, wanted[i])
        if readOk then
          entry[wanted[i]] = describe(value) or "nil"
        else
          entry[wanted[i]] = "error: " .. tostring(located(value))
        end
      end
    end
    components[name] = entry
  end
  return { uuid = readUuid(e), name = readName(e), components = components }
end

-- Every holder of approval ratings in the client's world, party or not, with whom each rating
-- is of: what the game holds, against which the approvals' reading can be checked.
local function checkApprovals()
  local holders = {}
  for _, holder in ipairs(toList(safe(function()
    return allWith("ApprovalRatings")
  end)) or {}) do
    local ratings = {}
    eachPair(get(holder, "ApprovalRatings", "Ratings"), function(key, value)
      local of = resolveEntity(key)
      ratings[#ratings + 1] = {
        of = entityName(of) or text(key) or "nil",
        ofUuid = get(of, "Uuid", "EntityUuid"),
        value = describe(value) or "nil",
      }
    end)
    holders[#holders + 1] = {
      name = entityName(holder) or text(holder) or "nil",
      uuid = get(holder, "Uuid", "EntityUuid"),
      ratings = ratings,
    }
  end
  return holders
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
    approvals = checkApprovals(),
  }
  local ok, payload = pcall(stringify, report)
  if not ok or type(payload) ~= "string" then
    log("check failed: " .. tostring(payload))
    return
  end
  logf("wrote %s=%s (%d members)", CHECK_FILE, tostring(writeFile(CHECK_FILE, payload)), #members)
end

return { runCheck = runCheck }
