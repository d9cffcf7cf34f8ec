-- The in-game check: what the mod reads, as the game gives it, for a player to send us.

local pcall, type, tostring, ipairs = pcall, type, tostring, ipairs
local safe, log, logf, located = prelude.safe, prelude.log, prelude.logf, prelude.located
local walk, get, num, text, lengthOf = guarded.walk, guarded.get, guarded.num, guarded.text,
  guarded.lengthOf
local stringify = lookups.stringify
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

return { runCheck = runCheck }
