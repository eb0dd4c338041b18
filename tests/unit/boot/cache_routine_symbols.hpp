// The processor table's routines as symbols, for the tests that read their
// code or compare the table's entries with them; no test calls them.
#pragma once

extern "C" {
void enable_v7();
void enable_mmu_v6();
void enable_mmu_v4();
void enable_mmu_fa526();
void enable_mpu_v4();
void enable_mpu_v3();
void disable_v7();
void disable_mmu_v4();
void disable_mpu_v4();
void disable_mpu_v3();
void clean_v7();
void clean_v6();
void clean_v5tej();
void clean_v4();
void clean_fa526();
void clean_mpu_v4();
void clean_v3();
void hyp_mmu_off_and_jump();  // boot/handoff.S: the HYP switch-off
}
