-- Lookups by id that hold while the game runs (static data, translations, stats entries), the
-- names of entities, and the game's JSON, clock and entity queries.

local pcall, type, ipairs = pcall, type, ipairs
local get = guarded.get

local ZERO_UUID = "00000000-0000-0000-0000-000000000000"

local SPELL_PREFIXES = {
  "Target_", "Projectile_", "Shout_", "Zone_", "Throw_", "Rush_", "Teleportation_", "Wall_",
  "Cone_", "Rain_", "Storm_", "Dome_",
}

local BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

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

return {
  ZERO_UUID = ZERO_UUID, resolveName = resolveName, resolveLoca = resolveLoca,
  cleanSpell = cleanSpell, base64encode = base64encode, monotonicMs = monotonicMs,
  stringify = stringify, parseJson = parseJson, allWith = allWith, statsGet = statsGet,
  callGet = callGet, componentOf = componentOf, displayNameOf = displayNameOf,
  entityName = entityName, firstOf = firstOf,
}
