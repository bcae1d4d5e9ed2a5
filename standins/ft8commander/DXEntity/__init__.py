"""DXCC entities: the names, and a small prefix table that tells a callsign's entity,
continent and zones.

The prefix table covers the entities most often heard on FT8; a callsign outside it has no
entity (and so never matches a Country, Continent or zone rule).
"""

from collections import namedtuple

from .names import ENTITY_NAMES

Entity = namedtuple("Entity", "name continent cq_zone itu_zone")

# prefix -> (entity, continent, CQ zone, ITU zone). The longest matching prefix wins.
_PREFIXES = {
    "K": ("United States", "NA", 5, 8), "W": ("United States", "NA", 5, 8),
    "N": ("United States", "NA", 5, 8), "AA": ("United States", "NA", 5, 8),
    "AB": ("United States", "NA", 5, 8), "AC": ("United States", "NA", 5, 8),
    "AD": ("United States", "NA", 5, 8), "AE": ("United States", "NA", 5, 8),
    "AF": ("United States", "NA", 5, 8), "AG": ("United States", "NA", 5, 8),
    "AI": ("United States", "NA", 5, 8), "AJ": ("United States", "NA", 5, 8),
    "AK": ("United States", "NA", 5, 8),
    "K6": ("United States", "NA", 3, 6), "W6": ("United States", "NA", 3, 6),
    "N6": ("United States", "NA", 3, 6),
    "KL7": ("Alaska", "NA", 1, 1), "AL7": ("Alaska", "NA", 1, 1),
    "KH6": ("Hawaii", "OC", 31, 61), "KP4": ("Puerto Rico", "NA", 8, 11),
    "VE": ("Canada", "NA", 4, 4), "VA": ("Canada", "NA", 4, 4), "VY": ("Canada", "NA", 4, 4),
    "XE": ("Mexico", "NA", 6, 10), "CO": ("Cuba", "NA", 8, 11),
    "PY": ("Brazil", "SA", 11, 15), "PU": ("Brazil", "SA", 11, 15),
    "LU": ("Argentina", "SA", 13, 14), "CE": ("Chile", "SA", 12, 14),
    "HK": ("Colombia", "SA", 9, 12), "OA": ("Peru", "SA", 10, 12),
    "CX": ("Uruguay", "SA", 13, 14), "YV": ("Venezuela", "SA", 9, 12),
    "G": ("England", "EU", 14, 27), "M": ("England", "EU", 14, 27), "2E": ("England", "EU", 14, 27),
    "GM": ("Scotland", "EU", 14, 27), "MM": ("Scotland", "EU", 14, 27),
    "GW": ("Wales", "EU", 14, 27), "MW": ("Wales", "EU", 14, 27),
    "GI": ("Northern Ireland", "EU", 14, 27), "EI": ("Ireland", "EU", 14, 27),
    "F": ("France", "EU", 14, 27), "TK": ("Corsica", "EU", 15, 28),
    "DL": ("Germany", "EU", 14, 28), "DK": ("Germany", "EU", 14, 28), "DJ": ("Germany", "EU", 14, 28),
    "DO": ("Germany", "EU", 14, 28), "DA": ("Germany", "EU", 14, 28),
    "PA": ("Netherlands", "EU", 14, 27), "PD": ("Netherlands", "EU", 14, 27),
    "ON": ("Belgium", "EU", 14, 27), "LX": ("Luxembourg", "EU", 14, 27),
    "HB": ("Switzerland", "EU", 14, 28), "HB0": ("Liechtenstein", "EU", 14, 28),
    "OE": ("Austria", "EU", 15, 28), "OK": ("Czech Republic", "EU", 15, 28),
    "OM": ("Slovakia", "EU", 15, 28), "SP": ("Poland", "EU", 15, 28), "SQ": ("Poland", "EU", 15, 28),
    "HA": ("Hungary", "EU", 15, 28), "YO": ("Romania", "EU", 20, 28), "LZ": ("Bulgaria", "EU", 20, 28),
    "SV": ("Greece", "EU", 20, 28), "9A": ("Croatia", "EU", 15, 28), "S5": ("Slovenia", "EU", 15, 28),
    "YU": ("Serbia", "EU", 15, 28),
    "I": ("Italy", "EU", 15, 28), "IS0": ("Sardinia", "EU", 15, 28),
    "EA": ("Spain", "EU", 14, 37), "EA6": ("Balearic Islands", "EU", 14, 37),
    "EA8": ("Canary Islands", "AF", 33, 36), "CT": ("Portugal", "EU", 14, 37),
    "CU": ("Azores", "EU", 14, 36), "CT3": ("Madeira Islands", "AF", 33, 36),
    "OZ": ("Denmark", "EU", 14, 18), "SM": ("Sweden", "EU", 14, 18), "SA": ("Sweden", "EU", 14, 18),
    "LA": ("Norway", "EU", 14, 18), "OH": ("Finland", "EU", 15, 18), "OH0": ("Aland Islands", "EU", 15, 18),
    "TF": ("Iceland", "EU", 40, 17), "OX": ("Greenland", "NA", 40, 5), "OY": ("Faroe Islands", "EU", 14, 18),
    "ES": ("Estonia", "EU", 15, 29), "YL": ("Latvia", "EU", 15, 29), "LY": ("Lithuania", "EU", 15, 29),
    "UR": ("Ukraine", "EU", 16, 29), "UT": ("Ukraine", "EU", 16, 29), "EW": ("Belarus", "EU", 16, 29),
    "UA": ("European Russia", "EU", 16, 29), "RA": ("European Russia", "EU", 16, 29),
    "R": ("European Russia", "EU", 16, 29), "UA2": ("Kaliningrad", "EU", 15, 29),
    "UA9": ("Asiatic Russia", "AS", 17, 30), "RA9": ("Asiatic Russia", "AS", 17, 30),
    "UA0": ("Asiatic Russia", "AS", 18, 32), "R9": ("Asiatic Russia", "AS", 17, 30),
    "TA": ("Turkey", "EU", 20, 39), "4X": ("Israel", "AS", 20, 39), "4Z": ("Israel", "AS", 20, 39),
    "A6": ("United Arab Emirates", "AS", 21, 39), "HZ": ("Saudi Arabia", "AS", 21, 39),
    "JA": ("Japan", "AS", 25, 45), "JH": ("Japan", "AS", 25, 45), "JR": ("Japan", "AS", 25, 45),
    "JE": ("Japan", "AS", 25, 45), "7K": ("Japan", "AS", 25, 45),
    "HL": ("South Korea", "AS", 25, 44), "DS": ("South Korea", "AS", 25, 44),
    "BY": ("China", "AS", 24, 44), "BG": ("China", "AS", 24, 44), "BV": ("Taiwan", "AS", 24, 44),
    "VR2": ("Hong Kong", "AS", 24, 44), "VU": ("India", "AS", 22, 41), "HS": ("Thailand", "AS", 26, 49),
    "9V": ("Singapore", "AS", 28, 54), "9M2": ("West Malaysia", "AS", 28, 54), "DU": ("Philippines", "OC", 27, 50),
    "YB": ("Indonesia", "OC", 28, 54),
    "VK": ("Australia", "OC", 30, 59), "ZL": ("New Zealand", "OC", 32, 60),
    "ZS": ("South Africa", "AF", 38, 57), "5Z": ("Kenya", "AF", 37, 48), "SU": ("Egypt", "AF", 34, 38),
    "CN": ("Morocco", "AF", 33, 37), "7X": ("Algeria", "AF", 33, 37), "3V": ("Tunisia", "AF", 33, 37),
    "5N": ("Nigeria", "AF", 35, 46), "9J": ("Zambia", "AF", 36, 53), "Z2": ("Zimbabwe", "AF", 38, 53),
    "KC4": ("Antarctica", "AN", 13, 67), "CE9": ("Antarctica", "AN", 13, 67),
}


class DXCC:
    """The entity table. `entities` maps every entity name to its Entity record (continent and
    zones are None for entities outside the prefix table)."""

    def __init__(self):
        known = {}
        for name, cont, cq, itu in _PREFIXES.values():
            known.setdefault(name, Entity(name, cont, cq, itu))
        self.entities = {name: known.get(name, Entity(name, None, None, None)) for name in ENTITY_NAMES}
        for name, entity in known.items():
            self.entities.setdefault(name, entity)
        self._longest = max(len(p) for p in _PREFIXES)

    @staticmethod
    def _home_call(call):
        # "EA8/DL1XYZ" and "DL1XYZ/P": take the longest part as the callsign proper, unless a
        # short leading part names another entity (then that part decides).
        parts = [p for p in call.upper().split("/") if p]
        if not parts:
            return ""
        if len(parts) > 1 and len(parts[0]) <= 4 and any(c.isdigit() for c in parts[0]):
            return parts[0]
        return max(parts, key=len)

    def lookup(self, call):
        """The Entity of a callsign, or None when no prefix of the table matches."""
        base = self._home_call(call)
        for n in range(min(len(base), self._longest), 0, -1):
            hit = _PREFIXES.get(base[:n])
            if hit:
                return self.entities[hit[0]]
        return None
