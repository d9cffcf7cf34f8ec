-- A member's record, from the parts the other readers give.

local readAll, num = guarded.readAll, guarded.num
local ZERO_UUID, resolveName = lookups.ZERO_UUID, lookups.resolveName
local readUuid, readName, readPortrait = party.readUuid, party.readName, party.readPortrait
local readAbilities, readClasses, primaryClass = party.readAbilities, party.readClasses,
  party.primaryClass
local readTags, readSummonedBy, readSenses = party.readTags, party.readSummonedBy,
  party.readSenses
local readEncumbrance, readRest, readState = party.readEncumbrance, party.readRest,
  party.readState
local readItems = inventory.readItems
local readPreparedSet, readSpells = spells.readPreparedSet, spells.readSpells
local readStatuses, readPassives = spells.readStatuses, spells.readPassives
local readBoosts, readActionResources = boosts.readBoosts, boosts.readActionResources
local readResistances, readSpellcasting = boosts.readResistances, boosts.readSpellcasting
local readProficiencies, readStatusImmunities = boosts.readProficiencies,
  boosts.readStatusImmunities
local backgroundOf = boosts.backgroundOf
local pause = budget.pause

-- What the client context offers: the server's components and the stats' own armour class,
-- level, initiative and movement do not exist there (the movement comes with the action
-- resources). Where two sources name one value ("armorClass2"), the first that gives a number
-- wins.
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
}
local memberValues = {}

-- `earlier` holds the record lists of the member at the same place in the last export, or is nil;
-- `listsWithObjects` gathers this export's lists that hold engine objects (`readSpells`).
local function readMember(e, earlier, listsWithObjects)
  local abilities = readAbilities(e)
  local classes = readClasses(e)
  local passives = readPassives(e, earlier and earlier.passives)
  pause()
  local items, gold = readItems(e, earlier and earlier.items)
  pause()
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

  -- Between the longer reads the export may give the frame back; only `e` is an engine object.
  pause()
  m.spells = readSpells(e, readPreparedSet(e), listsWithObjects)
  pause()
  m.statuses = readStatuses(e, listsWithObjects)
  m.resistances = readResistances(e)
  pause()
  m.actionResources, m.movement = readActionResources(e)
  m.spellcasting = readSpellcasting(e, primary and primary.class)
  pause()
  m.proficiencies = readProficiencies(e)
  m.senses = readSenses(e)
  m.statusImmunities = readStatusImmunities(e)
  m.encumbrance = readEncumbrance(e)
  m.rest = readRest(e)
  m.tags = readTags(e)
  m.summonedBy = readSummonedBy(e)
  pause()
  m.boosts = readBoosts(e, earlier and earlier.boosts)
  m.state = readState(e)
  return m, gold
end

return { readMember = readMember }
