-- Boosts and what they make of a member: action resources, resistances, spellcasting,
-- proficiencies, status immunities, and the background its passives name.

local pcall, type, tostring, ipairs, next = pcall, type, tostring, ipairs, next
local get, num, text, nonEmpty = guarded.get, guarded.num, guarded.text, guarded.nonEmpty
local toList, labelsOf, eachPair = guarded.toList, guarded.labelsOf, guarded.eachPair
local isEntity = guarded.isEntity
local resolveEntity = guarded.resolveEntity
local resolveName, entityName = lookups.resolveName, lookups.entityName
local pause, budgetNow, elapsed = budget.pause, budget.now, budget.elapsed

local MAX_BOOSTS = 250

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

local function boostSource(handle)
  local source = resolveEntity(handle)
  if source == nil then
    return nil
  end
  return entityName(source) or get(source, "Data", "StatsId")
end

-- `sources` remembers, for this one walk, the name behind each granting entity (false for none):
-- a character with hundreds of boosts has them from a handful of items and statuses. Each read of
-- a handle gives a new object, so the entity's text form (its handle) is the key.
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

-- What taking one boost as an entity took, the last time a member's boosts were taken.
local takeBoostUs = 0

-- The boosts from `elements[run.at]` on, read unguarded into `run.out` until MAX_BOOSTS are read;
-- raises when a boost does, and `run.at` then tells which. An entry equal to the one at the same
-- place in `run.earlier` is that entry again. One protected call serves the whole run; the run's
-- place is its own, for it may pause between boosts.
local function boostsAtOnce(run, elements, sources)
  local out, earlier = run.out, run.earlier
  for i = run.at, #elements do
    if #out >= MAX_BOOSTS then
      break
    end
    run.at = i
    pause()
    local n = #out + 1
    out[n] = boostAtOnce(elements[i], sources, earlier and earlier[n])
  end
  run.at = #elements + 1
end

-- `earlierBoosts` is the member's boost list as the last export wrote it, or nil. The boost
-- entities are taken from the records first, at once, as `toList` probes the records' lists:
-- reading them may pause for the next frame, and only entities outlive it; a frame keeps free what
-- taking them took a boost the last time, for as many as the member had then. A boost that raises
-- is read again with guarded reads.
local function readBoosts(e, earlierBoosts)
  pause(takeBoostUs * (earlierBoosts and #earlierBoosts or 0))
  local started = budgetNow()
  local elements = {}
  eachPair(get(e, "BoostsContainer", "Boosts"), function(_, record)
    local list = get(record, "Boosts")
    if list == nil then
      return
    end
    if isEntity(list) then
      elements[#elements + 1] = list
      return
    end
    for _, element in ipairs(toList(list)) do
      elements[#elements + 1] = element
    end
  end)
  local took = elapsed(started)
  if took ~= nil and #elements > 0 then
    takeBoostUs = took / #elements
  end
  local out, sources = {}, {}
  local run = { at = 1, out = out, earlier = earlierBoosts }
  while run.at <= #elements and #out < MAX_BOOSTS do
    if not pcall(boostsAtOnce, run, elements, sources) then
      out[#out + 1] = boostGuarded(elements[run.at], sources)
      run.at = run.at + 1
    end
  end
  if #out == 0 then
    return nil
  end
  -- Every entry the last export's at the same place, and as many: that list again.
  if earlierBoosts ~= nil and #earlierBoosts == #out then
    for i = 1, #out do
      if out[i] ~= earlierBoosts[i] then
        return out
      end
    end
    return earlierBoosts
  end
  return out
end

local function amountsAtOnce(element)
  return element.Amount, element.MaxAmount, element.Level
end

-- The member's action resources by name, and the movement a character sheet shows: the largest
-- maximum of the resource whose definition is named `Movement` (a template's MovementSpeedRun is
-- the run animation's speed), nil when there is none.
local function readActionResources(e)
  local out, any, movement = {}, false, nil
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
        if name == "Movement" and (movement == nil or max > movement) then
          movement = max
        end
      end
    end
  end)
  if not any then
    return nil, nil
  end
  return out, movement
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

return {
  readBoosts = readBoosts, readActionResources = readActionResources,
  readResistances = readResistances, readSpellcasting = readSpellcasting,
  readProficiencies = readProficiencies, readStatusImmunities = readStatusImmunities,
  backgroundOf = backgroundOf,
}
