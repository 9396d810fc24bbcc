-- A small demo fleet: two ESCOs, single- and three-phase meters, a few
-- without an IP address, and the metrics of every syncer at every frequency.
INSERT INTO escos (id, code, name) VALUES ('esco-north', 'NORTH', 'Northern Energy'), ('esco-south', 'SOUTH', 'Southern Power');

INSERT INTO meter_registry (id, serial, esco, mode, ip_address, hardware, firmware_version, prepay_enabled)
SELECT 'meter-' || lpad(g::text, 3, '0'),
       'SN' || lpad((1000 + g)::text, 6, '0'),
       CASE WHEN g % 2 = 0 THEN 'esco-north' ELSE 'esco-south' END,
       CASE WHEN g % 11 = 0 THEN 'inactive' ELSE 'active' END,
       CASE WHEN g % 7 = 0 THEN NULL ELSE '10.20.0.' || g END,
       CASE WHEN g % 5 = 0 THEN 'P3.ax' WHEN g % 3 = 0 THEN NULL ELSE 'P1.ax' END,
       NULL,
       NULL
FROM generate_series(1, 36) g;

INSERT INTO meter_shadows (id, clock_time_diff_seconds)
SELECT id, (row_number() OVER (ORDER BY id)) * 3 FROM meter_registry;

INSERT INTO meter_metrics (name, run_frequency, enabled)
SELECT n, f, true
FROM unnest(ARRAY['EnergyTotalsSyncer', 'ModelCodeSyncer', 'FirmwareLevelSyncer', 'PaymentModeSyncer',
                  'TariffStateSyncer', 'EventJournalSyncer']) n,
     unnest(ARRAY['hourly', 'daily', '12hourly']) f;

-- The customer back end of the NORTH meters below: wallets under and over
-- their floor, and three top-ups waiting for their first push. Serials match
-- meter_registry; db/demo_fleet.json gives the simulator's side.
INSERT INTO homeportal.escos (id, code, name) VALUES ('hp-north', 'NORTH', 'Northern Energy'), ('hp-south', 'SOUTH', 'Southern Power');

INSERT INTO homeportal.wallets (id, balance, minimum_balance, target_balance, auto_topup) VALUES
  ('wallet-low', 5, 10, 30, true),       -- its meters recorded below the floor
  ('wallet-ok', 40, 10, 30, true),        -- its meters above the floor
  ('wallet-manual', 2, 5, NULL, false);   -- below the floor, automatic top-up off

INSERT INTO homeportal.meters (id, serial, balance, wallet) VALUES
  ('hp-meter-002', 'SN001002', 4.2, 'wallet-low'),     -- the meter still reads below: reported
  ('hp-meter-004', 'SN001004', 25, 'wallet-ok'),
  ('hp-meter-006', 'SN001006', 6, 'wallet-low'),       -- the meter reads above (topped up meanwhile)
  ('hp-meter-008', 'SN001008', 1.5, 'wallet-manual'),
  ('hp-meter-022', 'SN001022', 12, 'wallet-ok');       -- inactive in meter_registry

INSERT INTO homeportal.properties (id, esco, supply_meter) VALUES
  ('property-002', 'hp-north', 'hp-meter-002'), ('property-004', 'hp-north', 'hp-meter-004'),
  ('property-006', 'hp-north', 'hp-meter-006'), ('property-008', 'hp-north', 'hp-meter-008'),
  ('property-022', 'hp-north', 'hp-meter-022');

-- topup-delivered reaches its meter; topup-refused is refused by SN001004
-- (FAILED_PRECONDITION in the fleet file) and becomes failed_token_push;
-- topup-inactive waits, as its meter is not active.
INSERT INTO homeportal.topups (id, meter, token, status, used_at) VALUES
  ('topup-delivered', 'hp-meter-002', '12345678901234567890', 'wait_token_push', NULL),
  ('topup-refused', 'hp-meter-004', '22345678901234567890', 'wait_token_push', NULL),
  ('topup-inactive', 'hp-meter-022', '32345678901234567890', 'wait_token_push', NULL);
